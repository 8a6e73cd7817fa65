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
#include "main_web.h"
#include "shm_opt.h"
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

// Log forwarding
void *pthread_sys_log_client(void *) {
    pending_thread();
}

// Shared-memory exchange area: the control words at their fixed offsets.
intelligent_conf_t *intelligent_conf = nullptr;
namespace {
constexpr int SHM_REQUEST_OFFSET = 0;
constexpr int SHM_GET_FLAGS_OFFSET = 4;
constexpr int SHM_SET_FLAGS_OFFSET = 3560;
std::atomic_ref<int32_t> shm_word(int offset) {
    return std::atomic_ref<int32_t>(
        *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(intelligent_conf) + offset));
}
}  // namespace
int creat_shm(void) {
    return 0;
}
int32_t shm_request_load(void) {
    return intelligent_conf ? shm_word(SHM_REQUEST_OFFSET).load(std::memory_order_acquire) : 0;
}
void shm_request_clear(void) {
    if (intelligent_conf) shm_word(SHM_REQUEST_OFFSET).store(0, std::memory_order_release);
}
int32_t shm_get_flags(void) {
    return intelligent_conf ? shm_word(SHM_GET_FLAGS_OFFSET).load(std::memory_order_relaxed) : 0;
}
int32_t shm_set_flags(void) {
    return intelligent_conf ? shm_word(SHM_SET_FLAGS_OFFSET).load(std::memory_order_relaxed) : 0;
}

// Web handlers
int web_get_query_handler(int) {
    return 0;
}
int web_set_query_handler(int) {
    return 0;
}
