#include "main_startup.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "cbuf.h"
#include "conf_opt.h"
#include "console_stream.h"
#include "dev_opt_box_status.h"
#include "dev_opt_breaker.h"
#include "dev_opt_check.h"
#include "dev_opt_ext.h"
#include "dev_opt_gpio.h"
#include "dev_opt_monitor.h"
#include "dev_opt_sensor.h"
#include "dev_opt_startup.h"
#include "file_opt.h"
#include "gps_opt.h"
#include "history_opt.h"
#include "main.h"
#include "main_pages.h"
#include "main_power.h"
#include "main_service.h"
#include "main_web.h"
#include "shm_opt.h"
#include "socket_opt_dispatch.h"
#include "socket_opt_ipc.h"
#include "socket_opt_line.h"
#include "socket_opt_link.h"
#include "socket_opt_status.h"
#include "socket_opt_update.h"
#include "upload_video.h"

pthread_t pthread_watchdog, pthread_sys_led, pthread_update_reclosing, pthread_rs485_rs232_read,
    pthread_net_link, pthread_main, pthread_sensor, pthread_key, pthread_log, update_status,
    socket_msg_handler;

namespace {
// The supervision loop's pause between turns, 1 ms.
constexpr timespec MAIN_LOOP_PAUSE = {0, 1000 * 1000};
// Whatever boxd creates is its own: settings, camera table, clips, packages.
constexpr mode_t BOXD_UMASK = 077;
// Files that hold passwords or the admin digest, whoever made them (an older version, a
// technician's copy): private before anything reads them.
const char *const SECRET_FILES[] = {CONF_PATH, CONF_TEMP_PATH, IPC_CONFIG_PATH, CONF_PROVISION_LOCAL_PATH,
                                    CONF_PROVISION_PATH};
}  // namespace

// pthread_main also receives the upload thread.
const main_thread_t main_threads[MAIN_THREAD_COUNT] = {
    {pthread_watchdog_handler, &pthread_watchdog, "create watchdog pthread error!/n"},
    {pthread_sys_led_handle, &pthread_sys_led, "create sys led pthread error!/n"},
    {pthread_update_reclosing_info, &pthread_update_reclosing,
     "create update_reclosing_info pthread error!/n"},
    {pthread_rs485_rs232_read_handler, &pthread_rs485_rs232_read,
     "create pthread_rs485_rs232_read pthread error!/n"},
    {pthread_update_net_link_status, &pthread_net_link, "create update_net_link_status pthread error!/n"},
    {pthread_main_handle, &pthread_main, "create main pthread error!/n"},
    {pthread_upload_video_handler, &pthread_main, "create upload_video pthread error!/n"},
    {pthread_sensor_handle, &pthread_sensor, "create sensor pthread error!/n"},
    {pthread_key_scan_handle, &pthread_key, "create key scan error!/n"},
    {pthread_sys_log_client, &pthread_log, "create sensor pthread error!/n"},
    {update_status_thread, &update_status, "create ipc pthread error!/n"},
    {socket_msg_handler_thread, &socket_msg_handler, "create ipc pthread error!/n"},
};

int check_root_file(void) {
    if (file_detect(APP_ZIP_SPARE_PATH)) return 0;
    return file_copy(APP_ZIP_PATH, APP_ZIP_SPARE_PATH);
}

int global_info_init(void) {
    box_status_clear();
    conf_seting_g_init();
    update_key_report();
    sys_info_init();
    ipc_info_init();
    ac_dc_info_init();
    dev_opt_led(0);
    dev_opt_fan(0);
    dev_opt_relay();
    printf("gloable info init ok!\r\n");
    return 0;
}

int main_threads_start(const main_thread_t *threads, int count, main_thread_create_t create) {
    for (int i = 0; i < count; i++) {
        if (create(threads[i].handle, nullptr, threads[i].body, nullptr) != 0) {
            fputs(threads[i].failure, stdout);
            return -1;
        }
    }
    return 0;
}

void main_loop_request(void) {
    if (shm_request_load() == 1) {
        if (int32_t flags = shm_get_flags(); flags != 0) web_get_query_handler(flags);
        if (int32_t flags = shm_set_flags(); flags != 0) web_set_query_handler(flags);
        shm_request_clear();
    }
}

void main_loop_turn(void) {
    lost_power_check();
    main_loop_request();
}

int boxd_main(void) {
    umask(BOXD_UMASK);
    // A send on a connection the peer closed comes back as a failed send.
    signal(SIGPIPE, SIG_IGN);
    // Console lines reach a pipe as they are printed.
    setvbuf(stdout, nullptr, _IONBF, 0);
    console_stream_init();
    for (const char *path : SECRET_FILES) file_private(path);

    check_root_file();
    path_check("/cfg/");
    path_check("/usr/history/");
    dev_board_type_init();
    history_opt_init();
    update_outcome_report();
    dev_opt_check_startup();  // what the kernel lacks or refuses, before it shows as failures
    if (board_type == 1) dev_key_open();
    dev_gpio_init();
    msg_seq.size = 0;
    msg_seq.next_in = 0;
    msg_seq.next_out = 0;
    msg_seq.capacity = 0;
    cbuf_init(&msg_seq);
    dev_dht11_open();
    gps_opt_init();
    global_info_init();
    history_opt_access();
    display_info_init(0);
    dev_opt_init();
    socket_init();
    creat_shm();

    if (main_threads_start(main_threads, MAIN_THREAD_COUNT, pthread_create) != 0) return -1;
    socket_client_handle();

    for (;;) {
        main_loop_turn();
        // A request posted during the pause is answered when it ends it, before the next mains read.
        if (shm_request_pause(&MAIN_LOOP_PAUSE)) main_loop_request();
    }
}
