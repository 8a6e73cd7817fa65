#pragma once

// Clip upload thread; never returns.
void *pthread_upload_video_handler(void *arg);
