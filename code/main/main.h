#pragma once

#include <pthread.h>

// Start-up and supervision loop; never returns while the box runs (-1 when a worker thread
// cannot be created).
int boxd_main(void);
// Restores /home/root/app.zip from /usr/local/app.zip when missing.
int check_root_file(void);
// Live records, settings and outputs (start-up step 9).
int global_info_init(void);
// One turn of the supervision loop without its pause.
void main_loop_turn(void);
// The web UI's request, when one is posted (part of every turn).
void main_loop_request(void);

// Handles of the worker threads; never joined.
extern pthread_t pthread_watchdog, pthread_sys_led, pthread_update_reclosing, pthread_rs485_rs232_read,
    pthread_net_link, pthread_main, pthread_sensor, pthread_key, pthread_log, update_status,
    socket_msg_handler;

constexpr const char *APP_ZIP_PATH = "/usr/local/app.zip";
constexpr const char *APP_ZIP_SPARE_PATH = "/home/root/app.zip";
