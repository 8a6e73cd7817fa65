#include "web_slots.h"

#include <algorithm>
#include <map>
#include <tuple>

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

int slot_choose(const std::vector<web_slot_t> &held, const std::string &client, bool client_failing,
                unsigned max_total, unsigned max_per_client, double now) {
    std::map<std::string, unsigned> counts;
    for (const web_slot_t &s : held) counts[s.client]++;
    const unsigned own = counts[client];
    if (own >= max_per_client) {
        // A browser opening one more: its own idle connection makes room, not another's.
        return oldest_idle(held, client);
    }
    if (held.size() < max_total) return SLOT_ADMIT;
    // An address that has failed sign-ins gives way first to one that has not, whatever it
    // holds; else, of the addresses holding the most, the oldest connection gives way when that
    // brings the two closer, so that turns cannot go back and forth. One that has failed never
    // takes the place of one that has not.
    int found = -1;
    std::tuple<bool, unsigned, double> found_key;
    for (size_t i = 0; i < held.size(); i++) {
        const web_slot_t &s = held[i];
        if (s.client == client || s.busy) continue;
        const unsigned n = counts[s.client];
        const bool before_failing = !client_failing && s.failing;
        // Only a new address takes an address's last connection, and only one that has had
        // its time: more addresses than slots then take turns instead of cutting each other.
        const bool closer = n >= own + 2 || (own == 0 && n == 1 && s.since <= now - SLOT_MIN_AGE_S);
        if (!before_failing && (!closer || (client_failing && !s.failing))) continue;
        const std::tuple<bool, unsigned, double> key{before_failing, n, -s.since};
        if (found < 0 || key > found_key) {
            found = static_cast<int>(i);
            found_key = key;
        }
    }
    return found >= 0 ? found : SLOT_REFUSE;
}
