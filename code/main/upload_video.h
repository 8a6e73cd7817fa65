#pragma once

// Clip upload thread; never returns.
void *pthread_upload_video_handler(void *arg);
// Clip capture of the box status monitor when the door opens with the cloud link up:
// names the clip, starts the capture program in the background and enters the clip in
// the clip table.
void upload_video_capture_clip(void);
