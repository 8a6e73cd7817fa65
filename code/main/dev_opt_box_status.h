#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Live state of the box. No lock: each field has its writers; the two bit words are
// changed only with atomic operations.
struct box_status_t {
    int32_t temperature;      // accepted, tenths of a degree Celsius
    int32_t temperature_raw;  // last reading
    uint8_t humidity;
    uint8_t humidity_raw;
    float light;
    float light_raw;
    // Breaker block: breaker_valid .. breaker_thunder, filled, compared and cleared as a whole.
    uint8_t breaker_valid;
    int16_t breaker_status;
    int16_t breaker_current;
    int16_t breaker_leakage;
    int16_t breaker_voltage;
    int16_t breaker_curerr;
    int16_t breaker_leakerr;
    int16_t breaker_vinlerr;
    int16_t breaker_vinherr;
    int16_t breaker_vinoff;
    int16_t breaker_thunder;
    uint8_t fan;
    uint8_t lamp;
    uint8_t door;
    uint8_t key_code[3];
    uint8_t water;
    std::atomic<uint32_t> change_flags;
    std::atomic<uint32_t> alarm_bits;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<box_status_t>);

extern box_status_t box_status;

// Zeroes the whole record (start-up, before any thread exists).
void box_status_clear(void);

// change_flags bits
constexpr uint32_t CHG_TEMPERATURE = 0x2;
constexpr uint32_t CHG_HUMIDITY = 0x4;
constexpr uint32_t CHG_LIGHT = 0x8;
constexpr uint32_t CHG_DOOR = 0x10;
constexpr uint32_t CHG_WATER = 0x20;
constexpr uint32_t CHG_LAMP = 0x40;
constexpr uint32_t CHG_GPS = 0x100;
constexpr uint32_t CHG_RELAY_A = 0x200;
constexpr uint32_t CHG_RELAY_B = 0x400;
constexpr uint32_t CHG_FAN = 0x1000;
constexpr uint32_t CHG_BREAKER = 0x8000;
constexpr uint32_t CHG_KEY_CODE = 0x10000;
constexpr uint32_t CHG_FULL_REPORT = 0x967E;  // asked for after every login

// alarm_bits
constexpr uint32_t ALARM_TEMPERATURE = 0x1;
constexpr uint32_t ALARM_WATER = 0x2;
constexpr uint32_t ALARM_DOOR = 0x4;

inline void box_status_set_change(uint32_t bits) {
    box_status.change_flags.fetch_or(bits);
}
inline void box_status_clear_change(uint32_t bits) {
    box_status.change_flags.fetch_and(~bits);
}
inline void box_status_set_alarm(uint32_t bits) {
    box_status.alarm_bits.fetch_or(bits);
}
inline void box_status_clear_alarm(uint32_t bits) {
    box_status.alarm_bits.fetch_and(~bits);
}
// Takes the pending change bits and clears them in one step.
inline uint32_t box_status_take_change(void) {
    return box_status.change_flags.exchange(0);
}

// Byte span of the breaker block inside box_status.
inline uint8_t *box_status_breaker_block(void) {
    return &box_status.breaker_valid;
}
constexpr unsigned BREAKER_BLOCK_SIZE = 22;
static_assert(offsetof(box_status_t, breaker_thunder) + sizeof(int16_t) -
                  offsetof(box_status_t, breaker_valid) ==
              BREAKER_BLOCK_SIZE);
static_assert(offsetof(box_status_t, breaker_valid) == 20);
static_assert(offsetof(box_status_t, breaker_status) == 22);
