/*
 * Draws the status pages of an OLED panel and turns two keys into page steps or a three-digit
 * code. While the door reads 1, each scan reads one key code and passes it to a state machine that
 * either walks the page ring or edits the code. Pages take their values from box_status,
 * conf_setting and the link flags when drawn, so a change shows only at the next redraw.
 * display_info_init has to run before the first scan, because page steps follow the ring's
 * pointers. A submitted code leaves through box_status.key_code and a change flag.
 */
#include "main_pages.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_sensor.h"
#include "oled96.h"
#include "socket_opt_link.h"

page_t dispaly_list[DISPLAY_PAGES];
uint8_t page_id = 0;

namespace {

// Caret positions of the code page: {digit index, character column}.
constexpr uint8_t x_pw[3][2] = {{0, 2}, {1, 6}, {2, 10}};

constexpr int CODE_ENTER_SCANS = 40;   // both keys held longer than this opens the code page
constexpr int CODE_SUBMIT_SCANS = 40;  // key 2 held this long submits the code
constexpr int CODE_IDLE_SCANS = 400;   // about 20 s without keys leaves the code page
constexpr int PAGE_REFRESH_SCANS = 99;

void page_line(int page, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void page_line(int page, const char *fmt, ...) {
    char buf[PAGE_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 15 characters: a light value of 12345.6789 is drawn as "light:
    // 12345.67".
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    oledWriteString(0, page, buf, 0);
}

const char *open_close(uint8_t v) {
    return v ? "open" : "close";
}
// Tests a single bit: status 5 (binary 101) gives ALM for bits 0 and 2 and NOR for bits 1 and 3.
const char *alarm_normal(int16_t status, int bit) {
    return (status >> bit) & 1 ? "ALM" : "NOR";
}

// A signed fixed-point value: sign and integer part in at least `width` characters,
// then `digits` decimals; the sign is kept for values between -1 and 0.
void format_fixed(char *buf, size_t size, const char *prefix, int32_t value, int scale, int digits,
                  const char *suffix) {
    // Widened to 64 bits so that even the lowest int32_t can be negated without overflow.
    int64_t v = value;
    bool neg = v < 0;
    if (neg) v = -v;
    char whole[16];
    // The sign is written as text because an integer part of 0 cannot carry it: -5 with scale 10
    // gives "-0" here and "-0.5" below.
    snprintf(whole, sizeof(whole), "%s%lld", neg ? "-" : "", static_cast<long long>(v / scale));
    // Zero padding keeps the decimals in place: 1205 with scale 100 and two digits becomes
    // "12.05", not "12.5".
    snprintf(buf, size, "%s%2s.%0*lld%s", prefix, whole, digits, static_cast<long long>(v % scale), suffix);
}

}  // namespace

void page_format_temperature(char *buf, size_t size, int32_t tenths) {
    format_fixed(buf, size, "temp : ", tenths, 10, 1, "");
}

void page_format_current(char *buf, size_t size, int32_t hundredths) {
    format_fixed(buf, size, "cur :", hundredths, 100, 2, "A");
}

void oled_page_home(void) {
    oledFill(0);
    oledWriteString(2, 1, "QAR", 1);
    page_line(6, "%s", conf_setting.ip_addr);
}

void oled_page_1(void) {
    oledFill(0);
    page_line(2, "server: %s", server_link_status ? "link" : "down");
    page_line(4, "switch: %s", switch_link_status ? "link" : "down");
}

void oled_page_2(void) {
    oledFill(0);
    page_line(2, "door : %s", open_close(box_status.door));
    page_line(3, "bulb : %s", open_close(box_status.lamp));
    page_line(4, "fan  : %s", open_close(box_status.fan));
    page_line(5, "water: %s", (box_status.alarm_bits.load() & ALARM_WATER) ? "water" : "dry");
}

void oled_page_3(void) {
    char buf[PAGE_LINE_SIZE];
    oledFill(0);
    page_format_temperature(buf, sizeof(buf), box_status.temperature);
    oledWriteString(0, 3, buf, 0);
    page_line(4, "humi : %4d%%", box_status.humidity);
    page_line(5, "light: %0.4f", static_cast<double>(box_status.light));
}

void oled_page_4(void) {
    // Read once, so that the four lines show the same status word.
    int16_t status = box_status.breaker_status;
    oledFill(0);
    page_line(2, "OCP : %s", alarm_normal(status, 0));
    page_line(3, "OVP : %s", alarm_normal(status, 3));
    page_line(4, "OLP : %s", alarm_normal(status, 1));
    page_line(5, "LVP : %s", alarm_normal(status, 2));
}

void oled_page_5(void) {
    oledFill(0);
    page_line(3, "hv_t :%4d", box_status.breaker_vinherr);
    page_line(4, "vo_t :%4d", box_status.breaker_vinoff);
    page_line(5, "th_t :%4d", box_status.breaker_thunder);
}

void oled_page_6(void) {
    oledFill(0);
    page_line(3, "oc_t :%4d", box_status.breaker_curerr);
    page_line(4, "lc_t :%4d", box_status.breaker_leakerr);
    page_line(5, "lv_t :%4d", box_status.breaker_vinlerr);
}

void oled_page_end(void) {
    char buf[PAGE_LINE_SIZE];
    oledFill(0);
    page_format_current(buf, sizeof(buf), box_status.breaker_current);
    oledWriteString(0, 3, buf, 0);
    page_line(4, "vol :%4dV", box_status.breaker_voltage);
    page_line(5, "l_c :%3dmA", box_status.breaker_leakage);
}

void oled_display_page_scan_pw(const uint8_t digits[3], uint8_t cursor) {
    char buf[PAGE_LINE_SIZE];
    oledFill(0);
    oledWriteString(3, 1, "PASS WORD", 0);
    snprintf(buf, sizeof(buf), "%d %d %d", digits[0], digits[1], digits[2]);
    oledWriteString(1, 3, buf, 1);
    oledWriteString(x_pw[cursor % 3][1], 6, "^", 0);
}

int display_info_init(int value) {
    // The position in this table is the page id.
    static void (*const shows[DISPLAY_PAGES])(void) = {oled_page_home, oled_page_1,  oled_page_2,
                                                       oled_page_3,    oled_page_4,  oled_page_5,
                                                       oled_page_6,    oled_page_end};
    for (int i = 0; i < DISPLAY_PAGES; i++) {
        dispaly_list[i].id = static_cast<uint8_t>(i);
        dispaly_list[i].show = shows[i];
        // Adding DISPLAY_PAGES - 1 steps back without a negative index: page 0 gets (0 + 7) % 8 =
        // 7 as its predecessor, and page 7 gets 8 % 8 = 0 as its successor.
        dispaly_list[i].prev = &dispaly_list[(i + DISPLAY_PAGES - 1) % DISPLAY_PAGES];
        dispaly_list[i].next = &dispaly_list[(i + 1) % DISPLAY_PAGES];
    }
    return value;
}

namespace {

void show_page(uint8_t id) {
    page_t *page = &dispaly_list[id % DISPLAY_PAGES];
    if (page->show) page->show();
}

void step_page(page_t *to) {
    show_page(to->id);
    page_id = to->id;
}

}  // namespace

void key_scan_state_init(key_scan_state_t *st) {
    *st = key_scan_state_t{};
    // Digits run from 1 to 3, so the zeroes of the cleared state would be outside the range that
    // key 1 can produce.
    st->digits[0] = st->digits[1] = st->digits[2] = 1;
}

// Both modes share the two counters. Outside code entry, hold counts scans with both keys down and
// idle counts scans since the last step or redraw; in code entry, hold counts scans of key 2 and
// idle the scans with neither key alone. The limits are scan counts, so they stretch or shrink
// with the 50 ms pause of the key thread.
void key_scan_handle(key_scan_state_t *st, uint8_t code) {
    if (!st->code_mode) {
        if (code == KEY_BOTH) {
            st->idle = 0;
            // The count is compared as it was before this scan, so the page opens on the 41st scan
            // in a row, after about 2 s; a different key code in between starts the count again.
            uint8_t before = st->hold++;
            if (before > CODE_ENTER_SCANS - 1) {
                st->hold = 0;
                st->code_mode = 1;
                oled_display_page_scan_pw(st->digits, st->cursor);
            }
        } else {
            st->hold = 0;
        }
    }

    // Tested separately rather than as an else: the scan that opens the code page also runs
    // through here, where both keys down count as one idle scan.
    if (st->code_mode) {
        if (code == KEY_1) {
            // Cycles 1, 2, 3 and back to 1: 3 % 3 + 1 = 1.
            st->digits[st->cursor] = static_cast<uint8_t>(st->digits[st->cursor] % 3 + 1);
            st->idle = 0;
            st->hold = 0;
            oled_display_page_scan_pw(st->digits, st->cursor);
        } else if (code == KEY_2) {
            // hold is 0 only on the first scan of a press, so a held key 2 moves the caret once
            // and then just counts towards submitting.
            if (st->hold == 0) {
                st->cursor = static_cast<uint8_t>((st->cursor + 1) % 3);
                oled_display_page_scan_pw(st->digits, st->cursor);
            }
            st->hold++;
            st->idle = 0;
        } else {
            st->idle++;
            st->hold = 0;
        }
        if (st->idle >= CODE_IDLE_SCANS) {
            st->code_mode = 0;
            st->idle = 0;
            show_page(page_id);
        }
        if (st->hold >= CODE_SUBMIT_SCANS) {
            st->code_mode = 0;
            st->hold = 0;
            // The digits are stored before the change is flagged, so that whoever reacts to the
            // flag finds the new code.
            for (int i = 0; i < 3; i++) box_status.key_code[i] = st->digits[i];
            box_status_set_change(CHG_KEY_CODE);
            st->digits[0] = st->digits[1] = st->digits[2] = 1;
            show_page(page_id);
        }
        // Keeps the keys of code entry from also turning pages below.
        return;
    }

    if (code == KEY_1) {
        step_page(dispaly_list[page_id % DISPLAY_PAGES].prev);
        st->idle = 0;
    } else if (code == KEY_2) {
        step_page(dispaly_list[page_id % DISPLAY_PAGES].next);
        st->idle = 0;
    } else if (++st->idle > PAGE_REFRESH_SCANS) {
        // Reached on the 100th scan without a step, about 5 s, to bring fresh values onto the
        // page. While both keys are held, idle is zeroed above on each scan, so no redraw happens
        // during that count.
        st->idle = 0;
        show_page(page_id);
    }
}

void key_scan_once(key_scan_state_t *st) {
    if (box_status.door == 1) {
        // screen_on limits the panel set-up to the first scan after the door opens; each opening
        // starts at the home page.
        if (!st->screen_on) {
            st->screen_on = 1;
            page_id = 0;
            oledInit(OLED_BUS, OLED_ADDRESS, OLED_128x64, 0, 1);
            show_page(page_id);
        }
        uint8_t code = board_type == 1 ? dev_key_read() : key_scan();
        key_scan_handle(st, code);
    } else if (st->screen_on) {
        oledShutdown();
        printf("close oled!\r\n");
        // Without this, a door closed during code entry would reopen with the home page drawn but
        // the keys still editing digits.
        st->code_mode = 0;
        st->screen_on = 0;
    }
}

void *pthread_key_scan_handle(void *) {
    key_scan_state_t st;
    key_scan_state_init(&st);
    for (;;) {
        key_scan_once(&st);
        usleep(50 * 1000);
    }
    return nullptr;
}
