#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Alarm clips: naming and start of the capture program when the door opens, and the upload
// of finished clips to the cloud server.

constexpr int VIDEO_TABLE_SIZE = 10;
constexpr int VIDEO_NAME_SIZE = 64;  // a clip path holds at most 63 characters
constexpr int VIDEO_NAME_BUF = 128;  // the buffer creat_video_name writes into

struct video_entry_t {
    char name[VIDEO_NAME_SIZE];  // full path of the clip file
    uint8_t pending;             // 1 = waiting for upload
};

// The clip table: entry 9 is the newest. Examined and changed only under video_mutex_lock.
extern video_entry_t video[VIDEO_TABLE_SIZE];
extern pthread_mutex_t video_mutex_lock;

// The capture program boxd starts for every clip.
constexpr const char *CLIPCAP_PATH = "/tmp/clipcap";
constexpr const char *CLIP_SECONDS = "30";

// Clip upload thread; never returns.
void *pthread_upload_video_handler(void *arg);
// One pass over the clip table: posts every pending clip whose file exists to url, deletes
// the file and clears its entry after a completed exchange. The number of clips posted.
int upload_video_pass(const char *url);
// Posts one file as the multipart form of the upload endpoint. 0 when the HTTP exchange
// completed (whatever the status), -1 on any failure.
int sendPostFile(const char *url, const char *path);
// The file's size in bytes, or -1.
int get_file_size(const char *path);

// Writes the path of a new clip into buf (VIDEO_NAME_BUF bytes): the cloud's name part when one
// is waiting or arrives within 3 s, else the fallback form; the time stamp is taken first, in
// UTC+8 from history_clock. Name parts are cut so that the path fits a table entry. Its length.
int creat_video_name(char *buf);
// Shifts the clip table down by one (entry 0 dropped) and enters path as pending entry 9.
void upload_video_add(const char *path);
// Starts the capture program in the background for path with the camera settings, printing its
// command line; the camera password goes to it through a pipe. Only a program that nobody but
// boxd's user can change is started ("refused to start" and a history line otherwise), from
// the descriptor it was checked on. 0, or -1 when it was not started.
int upload_video_start_capture(const char *path);
// Clip capture of the box status monitor when the door opens with the cloud link up:
// names the clip, starts the capture program in the background and enters the clip in
// the clip table.
void upload_video_capture_clip(void);
