#pragma once

#include <cstdint>

// Name part of the next alarm clip, given by the cloud server (message 602) and taken by the
// clip naming of the box status monitor.
constexpr int CLIP_NAME_PART_SIZE = 32;

struct clip_name_t {
    uint8_t ready;  // 1 = a name part is waiting
    char prefix[CLIP_NAME_PART_SIZE];
    char suffix[CLIP_NAME_PART_SIZE];
};
static_assert(sizeof(clip_name_t) == 65);

// Written and read only through the functions below, which take the record's own lock.
extern clip_name_t dev_video_name;

// Zeroes the record.
void dev_video_name_clear(void);
// Clears the record, stores prefix and suffix (each cut to its field) and sets ready when
// suffix is not empty.
void dev_video_name_set(const char *prefix, const char *suffix);
// When a name part is waiting: copies prefix and suffix (CLIP_NAME_PART_SIZE bytes each),
// clears ready and returns 1. Otherwise 0.
int dev_video_name_take(char *prefix, char *suffix);
