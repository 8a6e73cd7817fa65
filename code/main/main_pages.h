#pragma once

#include <cstddef>
#include <cstdint>

// One entry of the ring of display pages.
struct page_t {
    page_t *prev;
    uint8_t id;
    void (*show)(void);
    page_t *next;
};

constexpr int DISPLAY_PAGES = 8;
extern page_t dispaly_list[DISPLAY_PAGES];
extern uint8_t page_id;  // page on screen

// Builds the page ring; returns value unchanged.
int display_info_init(int value);

// The pages (each clears the panel first).
void oled_page_home(void);
void oled_page_1(void);
void oled_page_2(void);
void oled_page_3(void);
void oled_page_4(void);
void oled_page_5(void);
void oled_page_6(void);
void oled_page_end(void);
// The code-entry page: three digits and the caret under digit cursor.
void oled_display_page_scan_pw(const uint8_t digits[3], uint8_t cursor);

// Text of one page line as drawn (16-byte buffer, at most 15 characters).
constexpr size_t PAGE_LINE_SIZE = 16;
void page_format_temperature(char *buf, size_t size, int32_t tenths);
void page_format_current(char *buf, size_t size, int32_t hundredths);

// State of the key thread.
struct key_scan_state_t {
    uint8_t screen_on;
    uint8_t code_mode;
    uint8_t digits[3];
    uint8_t cursor;
    uint8_t hold;
    uint16_t idle;
};
void key_scan_state_init(key_scan_state_t *st);
// Acts on one key code read while the door is open (navigation and code entry).
void key_scan_handle(key_scan_state_t *st, uint8_t code);
// One scan: panel on/off by the door, keys read and handled (no pause).
void key_scan_once(key_scan_state_t *st);
// Key thread: a scan every 50 ms.
void *pthread_key_scan_handle(void *arg);
