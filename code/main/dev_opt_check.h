#pragma once

#include <cstddef>

// Interfaces of the board that boxd needs, each looked at without changing anything boxd
// relies on. boxd runs the start-up ones (what a kernel or device tree may lack or refuse,
// where boxd itself would only fail quietly later); boxd-check runs them all.
struct dev_check_t {
    const char *name;  // short name, for the history line and the check table
    // 0 when the interface is usable, 1 when it is missing or refused; `detail` says what was
    // found either way (cut to fit).
    int (*check)(char *detail, size_t size);
    const char *help;  // what is looked at
    unsigned flags;    // DEV_CHECK_*
};

// Run by boxd at start-up, too.
constexpr unsigned DEV_CHECK_STARTUP = 1;
// Touches state while it looks (and puts it back): a line exported and unexported, the
// watchdog opened and closed with the magic close. Not run while boxd holds that state.
constexpr unsigned DEV_CHECK_TOUCHES = 2;

constexpr size_t DEV_CHECK_COUNT = 16;
constexpr size_t DEV_CHECK_DETAIL_SIZE = 256;
extern const dev_check_t dev_checks[DEV_CHECK_COUNT];

// Start-up: runs the start-up checks; when any fails, prints one console block with the
// details and adds one history line naming them. Returns the number of failed checks.
int dev_opt_check_startup(void);
