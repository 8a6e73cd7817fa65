#include "web_slots.h"

#include <algorithm>
#include <map>

namespace {

// The oldest connection of client that is between requests, or SLOT_REFUSE.
int oldest_idle(const std::vector<web_slot_t> &held, const std::string &client) {
    int found = SLOT_REFUSE;
    for (size_t i = 0; i < held.size(); i++) {
        const web_slot_t &s = held[i];
        if (s.client != client || s.busy || !s.answered) continue;
        if (found < 0 || s.since < held[static_cast<size_t>(found)].since) found = static_cast<int>(i);
    }
    return found;
}

}  // namespace

int slot_choose(const std::vector<web_slot_t> &held, const std::string &client, unsigned max_total,
                unsigned max_per_client, double now) {
    std::map<std::string, unsigned> counts;
    for (const web_slot_t &s : held) counts[s.client]++;
    const unsigned own = counts[client];
    if (own >= max_per_client) {
        // A browser opening one more: its own idle connection makes room, not another's.
        return oldest_idle(held, client);
    }
    if (held.size() < max_total) return SLOT_ADMIT;
    // Of the addresses holding the most, the oldest connection gives way when that brings the
    // two closer, so that turns cannot go back and forth.
    int found = -1;
    unsigned found_count = 0;
    for (size_t i = 0; i < held.size(); i++) {
        const web_slot_t &s = held[i];
        const unsigned n = counts[s.client];
        // Only a new address takes an address's last connection, and only one that has had
        // its time: more addresses than slots then take turns instead of cutting each other.
        const bool closer = n >= own + 2 || (own == 0 && n == 1 && s.since <= now - SLOT_MIN_AGE_S);
        if (s.client == client || s.busy || !closer) continue;
        if (found < 0 || n > found_count ||
            (n == found_count && s.since < held[static_cast<size_t>(found)].since)) {
            found = static_cast<int>(i);
            found_count = n;
        }
    }
    return found >= 0 ? found : SLOT_REFUSE;
}
