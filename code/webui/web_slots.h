#pragma once

// Who holds the server's connection slots. The library's own bounds (overall and per address)
// refuse a newcomer while the slots are full, so that a few addresses holding idle or
// unfinished connections keep everyone else out. Here a newcomer takes the place of an idle or
// unfinished connection (never one being answered): one of an address that has failed sign-ins
// when the newcomer's has not, else one of the address that holds the most, as long as that
// leaves the two no further apart; a newcomer past its own address's bound takes the place of
// that address's own oldest idle one.

#include <string>
#include <vector>

struct web_slot_t {
    std::string client;     // the peer's address
    double since = 0;       // accepted at
    bool busy = false;      // a request is being answered
    bool answered = false;  // at least one answer given: idle between requests, not half-way in
    bool failing = false;   // its address has failed sign-ins (web_signin.h)
};

constexpr int SLOT_ADMIT = -1;   // a free slot
constexpr int SLOT_REFUSE = -2;  // none that may be taken
// An address's last connection is not cut this young: however many addresses take turns,
// each gets this long to deliver its request.
constexpr double SLOT_MIN_AGE_S = 2.0;

// SLOT_ADMIT, SLOT_REFUSE, or the index into held of the connection to cut for the newcomer.
int slot_choose(const std::vector<web_slot_t> &held, const std::string &client, bool client_failing,
                unsigned max_total, unsigned max_per_client, double now);
