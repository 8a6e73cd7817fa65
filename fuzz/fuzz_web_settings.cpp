// The web side's bytes in the exchange area: the whole area as written by a faulty or hostile
// web process, served as a posted request (settings handler with its set_flags, then the
// query handler with its get_flags).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "main_web.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    intelligent_conf_t *a = fuzz_area();
    memset(static_cast<void *>(a), 0, SHM_SIZE);
    memcpy(static_cast<void *>(a), data, size < SHM_SIZE ? size : SHM_SIZE);
    int32_t set_flags = a->set_flags;
    int32_t get_flags = a->get_flags;
    if (set_flags != 0) web_set_query_handler(set_flags);
    if (get_flags != 0) web_get_query_handler(get_flags);
    return 0;
}
