#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Extension power board on the RS485 bus and the serial reader of the user ports.

// A power channel record; sent verbatim to the cloud (messages 145 to 147), so the layout is
// a wire format: 16-bit values in the processor's (little-endian) order.
struct power_info_t {
    uint8_t present[12];    // 1 = channel filled from a board reply
    int16_t reading_a[12];  // first reading of a channel
    int16_t reading_b[12];  // second reading of a channel
};
static_assert(sizeof(power_info_t) == 60);
static_assert(offsetof(power_info_t, reading_a) == 12);
static_assert(offsetof(power_info_t, reading_b) == 36);

// Written by the serial reader thread; other threads read them through
// dev_ext_power_info_copy, which never sees a reply half stored.
extern power_info_t dc_info;
extern power_info_t ac24_info;
extern power_info_t ac220_info;
void dev_ext_power_info_copy(const power_info_t *rec, power_info_t *out);

// Pass-through receive slots: byte 0 flag (1 = data not yet passed on), bytes 1..254 data,
// byte 255 count (low 8 bits).
constexpr int UART_MSG_SLOTS = 10;
constexpr int UART_MSG_SLOT_SIZE = 256;
constexpr int UART_MSG_DATA = 1;
constexpr int UART_MSG_DATA_SIZE = 254;
constexpr int UART_MSG_COUNT = 255;
extern uint8_t uart_msg[UART_MSG_SLOTS][UART_MSG_SLOT_SIZE];

// The flag is the hand-over between the reader (sets it last, release) and the web drain
// (reads it first, acquire; clears it last, release).
inline bool uart_msg_slot_full(int slot) {
    return std::atomic_ref<uint8_t>(uart_msg[slot][0]).load(std::memory_order_acquire) != 0;
}
// Empties a slot: data and count first, the flag last.
void uart_msg_slot_release(int slot);

// 1 while the web interface's serial page is in use (set by the web handlers).
extern std::atomic<uint8_t> page_at_uart_service;

// Board request: a read-coils request of unit 1, its CRC sent high byte first as the board expects.
constexpr uint8_t EXT_BOARD_REQUEST[8] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x11, 0x06, 0xFC};

// Zeroes the three power channel records.
void ac_dc_info_init(void);
// True when any extension board output group is fitted (ext_dc12_en, ext_ac24_en, ext_ac220_en).
bool ext_board_fitted(void);
// Extension step of the box status monitor: sends the board request and waits 1 s.
// 0, or 1 when the write failed.
int dev_ext_data_update(void);
// Decodes one received chunk when it is a board reply (01 01 22 AB AB ...); others are
// ignored. Values beyond len read as 0.
void parse_ext_data(const uint8_t *buf, int len);

// Serial reader thread; never returns.
void *pthread_rs485_rs232_read_handler(void *arg);
// One pass of the reader, without its closing 100 ms pause: idles (clearing the slots, 2 s)
// when neither the serial page nor an extension board needs the port, else reads one chunk
// and stores it. Returns the number of bytes stored, -1 when idle.
int rs485_rs232_read_once(void);
// Stores a received chunk in the slots, spread over as many slots as it needs.
void uart_msg_store(const uint8_t *data, int len);
