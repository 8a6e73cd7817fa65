#include "dev_opt_box_status.h"

#include <cstring>

box_status_t box_status;

void box_status_clear(void) {
    // Every plain field lies before the two bit words; those are cleared through their atomics.
    static_assert(offsetof(box_status_t, change_flags) < offsetof(box_status_t, alarm_bits));
    std::memset(static_cast<void *>(&box_status), 0, offsetof(box_status_t, change_flags));
    box_status.change_flags.store(0);
    box_status.alarm_bits.store(0);
}
