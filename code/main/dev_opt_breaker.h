#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dev_opt_box_status.h"

// Breaker (reclosing) link: Modbus RTU over RS485, dev_uart row 2.

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final inversion.
constexpr uint16_t modbus_crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

using modbus_frame_t = std::array<uint8_t, 8>;

// An 8-byte request: unit, function, 16-bit address and value (big-endian), CRC low byte first.
constexpr modbus_frame_t modbus_request(uint8_t unit, uint8_t function, uint16_t addr, uint16_t value) {
    modbus_frame_t f{unit,
                     function,
                     static_cast<uint8_t>(addr >> 8),
                     static_cast<uint8_t>(addr),
                     static_cast<uint8_t>(value >> 8),
                     static_cast<uint8_t>(value),
                     0,
                     0};
    uint16_t crc = modbus_crc16(f.data(), 6);
    f[6] = static_cast<uint8_t>(crc);
    f[7] = static_cast<uint8_t>(crc >> 8);
    return f;
}

// Poll: read 11 holding registers from register 1 of unit 1.
constexpr modbus_frame_t RECLOSING_POLL_FRAME = modbus_request(0x01, 0x03, 0x0001, 0x000B);
// Restart and close: coils 0x33 and 0x32 of unit 1 set.
constexpr modbus_frame_t RECLOSING_RESTART_FRAME = modbus_request(0x01, 0x05, 0x0033, 0xFF00);
constexpr modbus_frame_t RECLOSING_CLOSE_FRAME = modbus_request(0x01, 0x05, 0x0032, 0xFF00);
// Alarm reset: register 0x0F of unit 20 := 8.
constexpr modbus_frame_t RECLOSING_RESET_ALARM_FRAME = modbus_request(0x14, 0x06, 0x000F, 0x0008);

static_assert(RECLOSING_POLL_FRAME == modbus_frame_t{0x01, 0x03, 0x00, 0x01, 0x00, 0x0B, 0x55, 0xCD});
static_assert(RECLOSING_RESTART_FRAME == modbus_frame_t{0x01, 0x05, 0x00, 0x33, 0xFF, 0x00, 0x7C, 0x35});
static_assert(RECLOSING_CLOSE_FRAME == modbus_frame_t{0x01, 0x05, 0x00, 0x32, 0xFF, 0x00, 0x2D, 0xF5});
static_assert(RECLOSING_RESET_ALARM_FRAME == modbus_frame_t{0x14, 0x06, 0x00, 0x0F, 0x00, 0x08, 0xBA, 0xCA});

constexpr const char *RECLOSING_INFO_PATH = "/cfg/reclosing_info";
constexpr const char *RECLOSING_INFO_NEW_PATH = "/cfg/reclosing_info.new";  // being written

// Sends the poll and waits 1 s for the reader thread to store the reply. 0, or 1 when the
// write failed (the breaker block is then cleared).
int dev_reclosing_info_update(void);
// Command frames: the number of bytes written, or the history result when the write failed.
int dev_reclosing_restart(void);
int dev_reclosing_close(void);
int dev_reclosing_reset_alarm(void);
// mode 1 saves the six running totals to /cfg/reclosing_info; other modes do nothing.
int reclosing_info_update(uint8_t mode);

// Reader thread of row 2; never returns.
void *pthread_update_reclosing_info(void *arg);
// One pass of the reader: reads what is waiting and stores a reply. Returns the read result.
int dev_reclosing_read_once(void);
// Stores a reply of either known form in the breaker block of box_status; others are ignored.
// Bytes at or beyond len read as 0.
void dev_reclosing_parse_reply(const uint8_t *buf, int len);

// The breaker block is written by the reader thread and read by the monitor, report, web and
// display code; these take the block lock so a reader never sees half a reply. Readers on
// other threads than the reader's take a copy instead of reading box_status directly.
void dev_reclosing_block_clear(void);
void dev_reclosing_block_copy(uint8_t *out);  // BREAKER_BLOCK_SIZE bytes

// Copies the breaker block into the same fields of out (the rest of out is left as it is):
//     box_status_t b;
//     dev_reclosing_block_snapshot(&b);   // then b.breaker_voltage ...
void dev_reclosing_block_snapshot(box_status_t *out);

// Running total of a breaker counter across resets of the breaker's own counter.
void update_total_cnt(uint32_t *total, const uint16_t *old, const uint16_t *now);
// Breaker step of the box status monitor: poll, flag a changed block (0x8000), advance the
// five running totals. Returns the poll result.
int dev_reclosing_poll_step(void);
