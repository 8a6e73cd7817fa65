#pragma once

#include <cstddef>

// Kernel interfaces of the board that boxd needs and that a kernel or device tree may lack or
// refuse, where boxd itself would only fail quietly later. Each check looks without changing
// anything boxd relies on.
struct dev_check_t {
    const char *name;  // short name, for the history line
    // 0 when the interface is usable, 1 when it is missing or refused; `detail` says what was
    // found either way (cut to fit).
    int (*check)(char *detail, size_t size);
    const char *help;  // what is looked at
};

constexpr size_t DEV_CHECK_COUNT = 3;
constexpr size_t DEV_CHECK_DETAIL_SIZE = 200;
extern const dev_check_t dev_checks[DEV_CHECK_COUNT];

// Start-up: runs every check; when any fails, prints one console block with the details and
// adds one history line naming them. Returns the number of failed checks.
int dev_opt_check_startup(void);
