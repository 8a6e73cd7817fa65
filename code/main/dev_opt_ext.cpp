/*
 * Sends the power board's request on RS485 and collects what the serial ports deliver.
 * dev_ext_data_update only writes the request and waits; the reply arrives through the reader
 * loop, whose pass decodes it into the three power records and also keeps the raw bytes in
 * uart_msg. The records are guarded by power_info_mutex, the slots by the acquire/release flag in
 * their byte 0 alone. Picking a free slot does not reserve it, so the slots rely on a single
 * filling thread.
 */
#include "dev_opt_ext.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "conf_opt.h"
#include "console_once.h"
#include "dev_opt_uart.h"

power_info_t dc_info;
power_info_t ac24_info;
power_info_t ac220_info;

uint8_t uart_msg[UART_MSG_SLOTS][UART_MSG_SLOT_SIZE];
std::atomic<uint8_t> page_at_uart_service{0};

namespace {

console_once_t ext_write_once{"extension board request"};

// Guards the three power channel records.
std::mutex power_info_mutex;

// Four DC pairs, one AC24 pair, then one shared and six separate AC220 values: 8 + 2 + 7 = 17, so
// a full reply takes 5 + 34 = 39 bytes.
constexpr int EXT_VALUES = 17;
constexpr int EXT_FIRST_VALUE = 5;  // after 01 01 22 AB AB
// The box's own request, which an RS485 transceiver that hears its own line gives back.
const uint8_t *const ext_requests[] = {EXT_BOARD_REQUEST};

void set_channel(power_info_t &rec, int ch, int16_t a, int16_t b) {
    rec.reading_a[ch] = a;
    rec.reading_b[ch] = b;
    rec.present[ch] = 1;
}

int free_slot(void) {
    for (int i = 0; i < UART_MSG_SLOTS - 1; i++)
        if (!uart_msg_slot_full(i)) return i;
    return UART_MSG_SLOTS - 1;  // all nine taken: slot 9, whatever it holds
}

}  // namespace

bool ext_board_fitted(void) {
    return conf_setting.ext_dc12_en || conf_setting.ext_ac24_en || conf_setting.ext_ac220_en;
}

void uart_msg_slot_release(int slot) {
    // Must come before the flag is cleared: from then on the reader may refill the slot, and a
    // later memset would wipe the new data.
    memset(&uart_msg[slot][UART_MSG_DATA], 0, UART_MSG_SLOT_SIZE - UART_MSG_DATA);
    std::atomic_ref<uint8_t>(uart_msg[slot][0]).store(0, std::memory_order_release);
}

void dev_ext_power_info_copy(const power_info_t *rec, power_info_t *out) {
    std::lock_guard lock(power_info_mutex);
    memcpy(out, rec, sizeof *out);
}

void ac_dc_info_init(void) {
    std::lock_guard lock(power_info_mutex);
    dc_info = {};
    ac24_info = {};
    ac220_info = {};
}

int dev_ext_data_update(void) {
    for (uint8_t b : EXT_BOARD_REQUEST) printf("0x%02x ", b);
    printf("\n");
    if (write(dev_uart[UART_RS485].fd, EXT_BOARD_REQUEST, sizeof EXT_BOARD_REQUEST) <= 0) {
        constexpr const char *head = "dev write rs485 failed!\r";
        ext_write_once.failed(errno, head, [] { puts(head); });
        return 1;
    }
    ext_write_once.works();
    sleep(1);
    return 0;
}

void parse_ext_data(const uint8_t *buf, int len) {
    static constexpr uint8_t header[] = {0x01, 0x01, 0x22, 0xAB, 0xAB};
    if (buf == nullptr || len <= 4 || memcmp(buf, header, sizeof header) != 0) return;
    printf("start update ext board data!\r\n");

    int16_t v[EXT_VALUES];
    for (int i = 0; i < EXT_VALUES; i++) {
        int at = EXT_FIRST_VALUE + 2 * i;
        // Values are big-endian and signed: 00 E6 gives 230, FF FE gives -2.
        uint8_t hi = at < len ? buf[at] : 0;
        uint8_t lo = at + 1 < len ? buf[at + 1] : 0;
        v[i] = static_cast<int16_t>((hi << 8) | lo);
    }
    std::lock_guard lock(power_info_mutex);
    for (int ch = 0; ch < 4; ch++) set_channel(dc_info, ch, v[2 * ch], v[2 * ch + 1]);
    set_channel(ac24_info, 0, v[8], v[9]);
    // The first AC220 value is stored once, in channel 0; the loop below fills only reading_b for
    // the six channels.
    ac220_info.reading_a[0] = v[10];
    for (int ch = 0; ch < 6; ch++) {
        ac220_info.reading_b[ch] = v[11 + ch];
        ac220_info.present[ch] = 1;
    }
}

void uart_msg_store(const uint8_t *data, int len) {
    // A chunk longer than one slot is spread over several rather than cut.
    for (int off = 0; off < len; off += UART_MSG_DATA_SIZE) {
        // 600 bytes become pieces of 254, 254 and 92. Each piece's flag is set before the next
        // free_slot call, which therefore moves on to another slot.
        int piece = std::min(len - off, UART_MSG_DATA_SIZE);
        uint8_t *slot = uart_msg[free_slot()];
        memset(slot + UART_MSG_DATA, 0, UART_MSG_DATA_SIZE);
        memcpy(slot + UART_MSG_DATA, data + off, static_cast<size_t>(piece));
        slot[UART_MSG_COUNT] = static_cast<uint8_t>(piece);
        std::atomic_ref<uint8_t>(slot[0]).store(1, std::memory_order_release);
    }
}

int rs485_rs232_read_once(void) {
    bool ext = ext_board_fitted();
    if (page_at_uart_service.load() == 0 && !ext) {
        for (int i = 0; i < UART_MSG_SLOTS; i++) uart_msg_slot_release(i);
        sleep(2);
        return -1;
    }
    // A fitted board overrides uart_select, because its request goes out on RS485 and the reply
    // comes back there.
    const uart_port_t &port =
        (conf_setting.uart_select == 0 || ext) ? dev_uart[UART_RS485] : dev_uart[UART_RS232];

    char buf[UART_RECV_SIZE] = {};
    int n = dev_uart_recv_frame(port.fd, buf, sizeof buf, dev_uart_frame_gap_ms(port.baud));
    if (n <= 0) return 0;

    const auto *bytes = reinterpret_cast<const uint8_t *>(buf);
    printf("RECV[%3d]: ", n);
    for (int i = 0; i < n; i++) printf("0x%02x ", bytes[i]);
    printf("\n");
    if (ext) {
        // parse_ext_data expects the reply header at the first byte, so a leading echo of the
        // request has to be skipped.
        int echo = dev_uart_echo_length(bytes, n, ext_requests, 1, sizeof EXT_BOARD_REQUEST);
        parse_ext_data(bytes + echo, n - echo);
    }
    // The slots keep what the line delivered, echo included.
    uart_msg_store(bytes, n);
    return n;
}

void *pthread_rs485_rs232_read_handler(void *) {
    for (;;) {
        // An idle pass returns -1 and has already slept 2 s, so it needs no further pause.
        if (rs485_rs232_read_once() >= 0) usleep(100 * 1000);
    }
    return nullptr;
}
