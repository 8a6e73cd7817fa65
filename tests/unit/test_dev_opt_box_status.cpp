/*
 * Checks that clearing the global box_status zeroes its plain fields and both atomic bit words,
 * and that the breaker block covers its own fields without reaching the ones beside it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dev_opt_box_status.h"

namespace {

TEST(box_status, ClearZeroesEveryFieldAndBitWord) {
    box_status.temperature = -40;
    box_status.light_raw = 1.5f;
    box_status.breaker_thunder = 7;
    box_status.key_code[2] = 3;
    box_status.water = 1;
    box_status_set_change(CHG_FULL_REPORT);
    box_status_set_alarm(ALARM_DOOR);
    box_status_clear();
    static const uint8_t zero[sizeof(box_status_t)] = {};
    // Only the bytes ahead of change_flags are compared as raw memory; the atomics are loaded.
    EXPECT_EQ(memcmp(&box_status, zero, offsetof(box_status_t, change_flags)), 0);
    EXPECT_EQ(box_status.change_flags.load(), 0u);
    EXPECT_EQ(box_status.alarm_bits.load(), 0u);
}

TEST(box_status, BreakerBlockSpansItsFields) {
    box_status_clear();
    memset(box_status_breaker_block(), 0xFF, BREAKER_BLOCK_SIZE);
    EXPECT_EQ(box_status.breaker_valid, 0xFF);
    EXPECT_EQ(box_status.breaker_thunder, -1);
    EXPECT_EQ(box_status.light_raw, 0.0f);  // the neighbours are untouched
    EXPECT_EQ(box_status.fan, 0);
    // Leaves the shared global zeroed for later tests.
    box_status_clear();
}

}  // namespace
