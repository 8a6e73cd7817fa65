// A downloaded update package: checked, its payload taken out and compared with its digest.
#include <cstddef>
#include <cstdint>

#include "socket_opt_update.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    fuzz_write_file("/tmp/fuzz-temp.zip", data, size);
    update_app_files("/tmp/fuzz-temp.zip", "/tmp/fuzz-temp1.zip", "/tmp/fuzz-app.zip");
    return 0;
}
