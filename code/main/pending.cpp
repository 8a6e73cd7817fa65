// Stub definitions of functions and threads whose modules are not built yet, so that boxd
// links. Each goes when its module arrives.

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "dev_opt_gpio.h"
#include "dev_opt_monitor.h"
#include "dev_opt_sensor.h"
#include "history_opt.h"
#include "main_pages.h"
#include "main_service.h"
#include "socket_opt.h"
#include "upload_video.h"

namespace {
[[noreturn]] void *pending_thread(void) {
    for (;;) sleep(3600);
}
}  // namespace

// Clip upload
void *pthread_upload_video_handler(void *) {
    pending_thread();
}
void upload_video_capture_clip(void) {}

