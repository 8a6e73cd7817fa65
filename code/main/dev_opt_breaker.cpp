#include "dev_opt_breaker.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "conf_opt.h"
#include "console_once.h"
#include "dev_opt_box_status.h"
#include "dev_opt_uart.h"
#include "file_opt.h"
#include "form_ini_parse.h"
#include "history_opt.h"

namespace {

console_once_t breaker_write_once{"breaker poll write"};
console_once_t breaker_read_once{"breaker read"};

constexpr int RECLOSING_RECV_SIZE = 100;
constexpr int RECLOSING_COUNTERS = 5;

// The box's own requests, which an RS485 transceiver that hears its own line gives back.
const uint8_t *const reclosing_requests[] = {RECLOSING_POLL_FRAME.data(), RECLOSING_RESTART_FRAME.data(),
                                             RECLOSING_CLOSE_FRAME.data(),
                                             RECLOSING_RESET_ALARM_FRAME.data()};
constexpr int RECLOSING_REQUESTS = sizeof reclosing_requests / sizeof reclosing_requests[0];

// Guards the breaker block of box_status and reclosing_counts_known.
std::mutex reclosing_block_mutex;
// True while the block's five trip counts come from a unit-20 reply (a unit-1 reply does not
// carry them, and a cleared block holds zeros, not readings).
bool reclosing_counts_known = false;
// Trip counts last added to the running totals (monitor thread only).
uint16_t reclosing_last_counts[RECLOSING_COUNTERS];

int16_t be16_at(const uint8_t *buf, int len, int i) {
    uint8_t hi = i < len ? buf[i] : 0;
    uint8_t lo = i + 1 < len ? buf[i + 1] : 0;
    return static_cast<int16_t>((hi << 8) | lo);
}

struct reply_value_t {
    int16_t box_status_t::*field;
    int offset;  // of the big-endian pair in the reply
};

struct reply_form_t {
    uint8_t header[3];
    bool has_counts;  // carries the five trip counts
    reply_value_t values[10];
};

const reply_form_t reply_forms[] = {
    // Unit 20, 32 data bytes.
    {{0x14, 0x03, 0x20},
     true,
     {{&box_status_t::breaker_status, 3},
      {&box_status_t::breaker_voltage, 5},
      {&box_status_t::breaker_current, 7},
      {&box_status_t::breaker_leakage, 9},
      {&box_status_t::breaker_curerr, 11},
      {&box_status_t::breaker_leakerr, 13},
      {&box_status_t::breaker_vinlerr, 15},
      {&box_status_t::breaker_vinherr, 17},
      {&box_status_t::breaker_vinoff, 19},
      {&box_status_t::breaker_thunder, 33}}},
    // Unit 1, registers 1 to 11 (the poll reply); the trip counts are not among them.
    {{0x01, 0x03, 0x16},
     false,
     {{&box_status_t::breaker_voltage, 3},
      {&box_status_t::breaker_current, 5},
      {&box_status_t::breaker_leakage, 7},
      {&box_status_t::breaker_status, 15},
      {&box_status_t::breaker_thunder, 21}}},
};

void block_clear_locked(void) {
    memset(box_status_breaker_block(), 0, BREAKER_BLOCK_SIZE);
    reclosing_counts_known = false;
}

int reclosing_send_command(const modbus_frame_t &frame) {
    for (uint8_t b : frame) printf("0x%02x ", b);
    printf("\n");
    ssize_t n = write(dev_uart[UART_RECLOSING].fd, frame.data(), frame.size());
    if (n <= 0) return history_opt_update(HISTORY_TEXT, 0, "reclosing close failed!");
    return static_cast<int>(n);
}

}  // namespace

void dev_reclosing_block_clear(void) {
    std::lock_guard lock(reclosing_block_mutex);
    block_clear_locked();
}

void dev_reclosing_block_copy(uint8_t *out) {
    std::lock_guard lock(reclosing_block_mutex);
    memcpy(out, box_status_breaker_block(), BREAKER_BLOCK_SIZE);
}

void dev_reclosing_block_snapshot(box_status_t *out) {
    std::lock_guard lock(reclosing_block_mutex);
    memcpy(&out->breaker_valid, box_status_breaker_block(), BREAKER_BLOCK_SIZE);
}

void dev_reclosing_parse_reply(const uint8_t *buf, int len) {
    if (buf == nullptr) return;
    const reply_form_t *form = nullptr;
    for (const auto &f : reply_forms)
        if (len >= 3 && memcmp(buf, f.header, 3) == 0) form = &f;
    if (form == nullptr) return;

    std::lock_guard lock(reclosing_block_mutex);
    for (const auto &v : form->values) {
        if (v.field == nullptr) break;
        box_status.*v.field = be16_at(buf, len, v.offset);
    }
    box_status.breaker_valid = 1;
    if (form->has_counts) reclosing_counts_known = true;
}

int dev_reclosing_info_update(void) {
    const modbus_frame_t &poll = RECLOSING_POLL_FRAME;
    if (write(dev_uart[UART_RECLOSING].fd, poll.data(), poll.size()) <= 0) {
        constexpr const char *head = "dev write rs485 failed!\r";
        breaker_write_once.failed(errno, head, [] { puts(head); });
        dev_reclosing_block_clear();
        return 1;
    }
    breaker_write_once.works();
    sleep(1);
    return 0;
}

int dev_reclosing_restart(void) {
    return reclosing_send_command(RECLOSING_RESTART_FRAME);
}
int dev_reclosing_close(void) {
    return reclosing_send_command(RECLOSING_CLOSE_FRAME);
}
int dev_reclosing_reset_alarm(void) {
    return reclosing_send_command(RECLOSING_RESET_ALARM_FRAME);
}

int reclosing_info_update(uint8_t mode) {
    if (mode != 1) return 0;
    const struct {
        const char *key;
        int32_t value;
    } totals[] = {
        {"thunder_cnt", conf_setting.thunder_cnt}, {"curerr_cnt", conf_setting.curerr_cnt},
        {"leakerr_cnt", conf_setting.leakerr_cnt}, {"vinlerr_cnt", conf_setting.vinlerr_cnt},
        {"vinherr_cnt", conf_setting.vinherr_cnt}, {"vinoff_cnt", conf_setting.vinoff_cnt},
    };
    // Written beside the file and committed whole: a power cut leaves the old totals or the new.
    const char *mode_text = "w";
    int failed = 0;
    for (const auto &t : totals) {
        char text[32];
        snprintf(text, sizeof text, "%d", t.value);
        failed |= iniwritevalue(t.key, text, RECLOSING_INFO_NEW_PATH, mode_text);
        mode_text = "a";
    }
    // The last key read back: a write cut short (a full /cfg) commits nothing.
    char last[32];
    if (failed != 0 || inireadvalue("vinoff_cnt", last, RECLOSING_INFO_NEW_PATH) != 0) {
        unlink(RECLOSING_INFO_NEW_PATH);
        return 0;
    }
    file_commit(RECLOSING_INFO_NEW_PATH, RECLOSING_INFO_PATH);
    return 0;
}

int dev_reclosing_read_once(void) {
    char buf[RECLOSING_RECV_SIZE] = {};
    const uart_port_t &port = dev_uart[UART_RECLOSING];
    int n = dev_uart_recv_frame(port.fd, buf, sizeof buf, dev_uart_frame_gap_ms(port.baud));
    if (n < 0) {
        char head[CONSOLE_ONCE_HEAD_SIZE];
        snprintf(head, sizeof head, "dev read reclosing_info failed! length:%d\r", n);
        breaker_read_once.failed(errno, head, [&] { puts(head); });
        dev_reclosing_block_clear();
    } else {
        breaker_read_once.works();
    }
    if (n > 0) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(buf);
        int echo = dev_uart_echo_length(bytes, n, reclosing_requests, RECLOSING_REQUESTS,
                                        static_cast<int>(RECLOSING_POLL_FRAME.size()));
        // Bytes beyond the reply read as 0 from the zeroed buffer, echo or not.
        dev_reclosing_parse_reply(bytes + echo, n - echo);
    }
    return n;
}

void *pthread_update_reclosing_info(void *) {
    puts("create update_reclosing_info pthread");
    for (;;) {
        int n = dev_reclosing_read_once();
        // Pause after an error as after an empty read, so a port that never opened does not spin.
        usleep(n > 0 ? 200 * 1000 : 100 * 1000);
    }
    return nullptr;
}

void update_total_cnt(uint32_t *total, const uint16_t *old, const uint16_t *now) {
    if (*total < *now) {
        *total = *now;
    } else if (*old > *now) {
        *total += *now;  // the breaker's counter went back (reset)
    } else if (*old < *now) {
        *total += static_cast<uint32_t>(*now - *old);
    }
}

int dev_reclosing_poll_step(void) {
    uint8_t before[BREAKER_BLOCK_SIZE];
    dev_reclosing_block_copy(before);

    int result = dev_reclosing_info_update();

    uint8_t after[BREAKER_BLOCK_SIZE];
    uint16_t now[RECLOSING_COUNTERS];
    bool counts_known;
    {
        std::lock_guard lock(reclosing_block_mutex);
        memcpy(after, box_status_breaker_block(), BREAKER_BLOCK_SIZE);
        const int16_t counters[RECLOSING_COUNTERS] = {box_status.breaker_curerr, box_status.breaker_leakerr,
                                                      box_status.breaker_vinlerr, box_status.breaker_vinherr,
                                                      box_status.breaker_vinoff};
        for (int i = 0; i < RECLOSING_COUNTERS; i++) now[i] = static_cast<uint16_t>(counters[i]);
        counts_known = reclosing_counts_known;
    }
    if (memcmp(before, after, BREAKER_BLOCK_SIZE) != 0) box_status_set_change(CHG_BREAKER);

    // Only counts that came from the breaker move the totals; a block cleared by a failed poll
    // or read would otherwise count every trip again once the readings return.
    if (counts_known) {
        int32_t *totals[RECLOSING_COUNTERS] = {&conf_setting.curerr_cnt, &conf_setting.leakerr_cnt,
                                               &conf_setting.vinlerr_cnt, &conf_setting.vinherr_cnt,
                                               &conf_setting.vinoff_cnt};
        for (int i = 0; i < RECLOSING_COUNTERS; i++) {
            uint32_t total = static_cast<uint32_t>(*totals[i]);
            update_total_cnt(&total, &reclosing_last_counts[i], &now[i]);
            *totals[i] = static_cast<int32_t>(total);
            reclosing_last_counts[i] = now[i];
        }
    }
    return result;
}
