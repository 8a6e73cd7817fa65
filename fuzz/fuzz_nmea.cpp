// A chunk from the GNSS receiver's port, read by the GPS reader's own poll.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gps_opt.h"
#include "socket_opt_frame.h"
#include "socket_opt_status.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    fuzz_stream s(data, size);
    if (s.box < 0) return 0;
    // No fix yet: the reader reads.
    memset(static_cast<gps_fix_t *>(&gps_opt), 0, sizeof(gps_fix_t));
    gps_opt.fd = s.box;
    int last = -1;
    gps_opt_poll(&last);
    gps_opt.fd = -1;
    char list[CLOUD_TEXT_PAYLOAD];
    status_report_items(0x100, list, sizeof list);
    return 0;
}
