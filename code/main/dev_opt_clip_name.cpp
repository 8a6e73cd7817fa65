/*
 * Keeps one pending clip name as a mailbox with a single place: setting overwrites whatever still
 * waits, taking hands it out once. One mutex covers each step, so a taker cannot get the prefix of
 * one name with the suffix of another.
 */
#include "dev_opt_clip_name.h"

#include <cstdio>
#include <cstring>
#include <mutex>

clip_name_t dev_video_name;

namespace {

std::mutex clip_name_mutex;

}  // namespace

void dev_video_name_clear(void) {
    std::lock_guard<std::mutex> lock(clip_name_mutex);
    memset(&dev_video_name, 0, sizeof(dev_video_name));
}

void dev_video_name_set(const char *prefix, const char *suffix) {
    std::lock_guard<std::mutex> lock(clip_name_mutex);
    memset(&dev_video_name, 0, sizeof(dev_video_name));
    snprintf(dev_video_name.prefix, sizeof(dev_video_name.prefix), "%s", prefix ? prefix : "");
    snprintf(dev_video_name.suffix, sizeof(dev_video_name.suffix), "%s", suffix ? suffix : "");
    // With an empty suffix ready stays 0, so the prefix stored above is not handed out either.
    if (dev_video_name.suffix[0] != 0) dev_video_name.ready = 1;
}

int dev_video_name_take(char *prefix, char *suffix) {
    std::lock_guard<std::mutex> lock(clip_name_mutex);
    if (dev_video_name.ready != 1) return 0;
    memcpy(prefix, dev_video_name.prefix, CLIP_NAME_PART_SIZE);
    memcpy(suffix, dev_video_name.suffix, CLIP_NAME_PART_SIZE);
    dev_video_name.ready = 0;
    return 1;
}
