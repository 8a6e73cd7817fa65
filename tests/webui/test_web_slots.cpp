// Who gives way when the connection slots are full: idle and unfinished connections of the
// address holding the most, for a new address; never a connection being answered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web_slots.h"

namespace {

// Sixteen slots in all and four for one address: the full tables below add up to exactly 16, so a
// newcomer gets in only if somebody else goes.
constexpr unsigned TOTAL = 16, PER_CLIENT = 4;
// Connections from full() opened between t = 10 and t = 25, so at NOW they are 75 to 90 seconds
// old, well past being young.
constexpr double NOW = 100;

// n connections from each of the addresses, opened a second apart from t = 10 on.
std::vector<web_slot_t> full(const std::vector<std::pair<std::string, int>> &holders) {
    // The clock runs on across addresses, so the connection at index i opened at 10 + i: a lower
    // index is an older connection, and the index a case wants also tells whose it is. With four
    // addresses of four, 12 is the oldest of "d".
    std::vector<web_slot_t> held;
    double t = 10;
    for (const auto &[addr, n] : holders)
        for (int i = 0; i < n; i++) held.push_back({addr, t++, false, false});
    return held;
}

TEST(web_slots, NewcomersTakeTheirTurnFromTheAddressHoldingTheMost) {
    const std::vector<web_slot_t> four = full({{"a", 4}, {"b", 4}, {"c", 4}, {"d", 4}});
    // Here "b" sits at indexes 3 to 7, so wanting 3 shows that the count picks the address before
    // age picks the connection; index 0 is older but belongs to "a".
    const std::vector<web_slot_t> uneven = full({{"a", 3}, {"b", 5}, {"c", 4}, {"d", 4}});
    std::vector<web_slot_t> busy = four;
    for (web_slot_t &s : busy) s.busy = s.client != "d";
    std::vector<web_slot_t> all_busy = four;
    for (web_slot_t &s : all_busy) s.busy = true;
    const std::vector<web_slot_t> sixteen = full({{"a", 1},
                                                  {"b", 1},
                                                  {"c", 1},
                                                  {"d", 1},
                                                  {"e", 1},
                                                  {"f", 1},
                                                  {"g", 1},
                                                  {"h", 1},
                                                  {"i", 1},
                                                  {"j", 1},
                                                  {"k", 1},
                                                  {"l", 1},
                                                  {"m", 1},
                                                  {"n", 1},
                                                  {"o", 1},
                                                  {"p", 1}});
    std::vector<web_slot_t> young = sixteen;
    // One second old at NOW: only the age differs from the sixteen case, which gives up index 0.
    for (web_slot_t &s : young) s.since = NOW - 1;
    std::vector<web_slot_t> own_idle = full({{"a", 4}, {"t", 4}});
    // Index 5 is the second of "t". Index 4 is older but has not been answered, so it does not
    // count as idle and is passed over.
    own_idle[5].answered = true;
    // want is an index into held, or SLOT_ADMIT or SLOT_REFUSE when nobody is to be dropped.
    const struct {
        const char *what;
        std::vector<web_slot_t> held;
        const char *client;
        int want;
    } cases[] = {
        {"a free slot", full({{"a", 4}, {"b", 4}}), "t", SLOT_ADMIT},
        {"a new address: the oldest of the first holding most", four, "t", 0},
        {"the oldest of the one holding most", uneven, "t", 3},
        {"an address that just lost one does not take it back",
         full({{"a", 3}, {"b", 4}, {"c", 4}, {"d", 4}, {"t", 1}}), "a", SLOT_REFUSE},
        {"one being answered stays", busy, "t", 12},
        {"all being answered: none", all_busy, "t", SLOT_REFUSE},
        {"sixteen addresses of one each: the oldest", sixteen, "t", 0},
        {"an address's last connection gets its time", young, "t", SLOT_REFUSE},
        {"its own bound: its own idle one makes room", own_idle, "t", 5},
        {"its own bound and none idle", full({{"a", 4}, {"t", 4}}), "t", SLOT_REFUSE},
    };
    // In the two cases about its own bound only 8 of 16 slots are taken, so it is the 4 of "t"
    // that decide, not the total.
    for (const auto &c : cases)
        EXPECT_EQ(slot_choose(c.held, c.client, false, TOTAL, PER_CLIENT, NOW), c.want) << c.what;
}

// Addresses that have failed sign-ins give way to one that has not, and never take its place.
TEST(web_slots, AddressesThatFailedSignInsGiveWayFirst) {
    std::vector<web_slot_t> held = full({{"t", 4}, {"a", 4}, {"b", 4}, {"c", 4}});
    for (web_slot_t &s : held) s.failing = s.client == "c";
    // Without the failing mark this table would give index 0, as the same shape does above; 12 is
    // the oldest of "c".
    EXPECT_EQ(slot_choose(held, "u", false, TOTAL, PER_CLIENT, NOW), 12);
    EXPECT_EQ(slot_choose(held, "u", true, TOTAL, PER_CLIENT, NOW), 12);  // another that failed, the oldest
    std::vector<web_slot_t> one_each = full({{"t", 1}, {"a", 1}});
    for (web_slot_t &s : one_each) s.failing = s.client == "a";
    // A total of 2 makes this pair a full table. "t" at index 0 is older, yet the failing "a"
    // goes.
    EXPECT_EQ(slot_choose(one_each, "u", true, 2, PER_CLIENT, NOW), 1);
    one_each[1].since = NOW;  // however young
    EXPECT_EQ(slot_choose(one_each, "u", false, 2, PER_CLIENT, NOW), 1);
    // Between two failing addresses the young one keeps its time, so only the newcomer's own flag
    // turns the 1 above into a refusal.
    EXPECT_EQ(slot_choose(one_each, "u", true, 2, PER_CLIENT, NOW), SLOT_REFUSE);
}

}  // namespace
