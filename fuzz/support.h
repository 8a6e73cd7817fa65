#pragma once

// Shared set-up of the fuzz targets. Every target runs inside a simulated box (fuzz/run starts
// it with sim/simbox), so the fixed paths it writes (/cfg, /tmp, /usr/history) are the box's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "shm_opt_area.h"

// Once per process: refuses to run outside a box, then brings boxd's records to their
// start-up state (history, queue, settings, camera table, link records; serial ports and
// sockets closed, the cloud link marked up so that frames are queued).
void fuzz_init(void);

// Takes every entry queued so far. Inbound commands are run through the dispatcher when
// run_commands is set (the firmware download excepted); everything else is freed.
void fuzz_drain_queue(bool run_commands);

// The bytes as a zero-terminated text.
std::string fuzz_text(const uint8_t *data, size_t size);

// Replaces a file of the box with the bytes: true when written whole.
bool fuzz_write_file(const char *path, const uint8_t *data, size_t size);

// A connected stream pair: the box's end, and the peer end that has sent the bytes and
// closed its sending side. Both -1 when it could not be made.
struct fuzz_stream {
    int box = -1;
    int peer = -1;
    fuzz_stream(const uint8_t *data, size_t size);
    ~fuzz_stream();
    fuzz_stream(const fuzz_stream &) = delete;
    fuzz_stream &operator=(const fuzz_stream &) = delete;
};

// An exchange area of its own, attached as the web side would see it.
intelligent_conf_t *fuzz_area(void);
