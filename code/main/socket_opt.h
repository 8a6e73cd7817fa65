#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Cloud link: frames, queue entries, connection and login, status reports, configuration
// fetch, dispatcher. The switch link shares the link record type and its lock.

// ---- frames ----------------------------------------------------------------------------

// Wire header of a cloud frame; `length` payload bytes follow it on the stream.
struct cloud_frame_t {
    char magic[4];    // "<@#>"
    char version[4];  // "B001"
    uint32_t msg_id;  // big-endian
    uint32_t length;  // big-endian
};
static_assert(sizeof(cloud_frame_t) == 16);

constexpr int CLOUD_HEAD_LEN = 16;
constexpr int CLOUD_PAYLOAD_MAX = 4080;   // longest payload build_pakedge frames
constexpr int CLOUD_RECV_BUF = 4096;      // inbound payloads: at most 4095 bytes
constexpr int CLOUD_LOGIN_BUF = 1024;     // login reply: at most 1023 payload bytes
constexpr int CLOUD_TEXT_PAYLOAD = 1008;  // text frames of the reports and replies
constexpr int CLOUD_TEXT_FRAME = 1024;
constexpr int CLOUD_LOGIN_WAIT_SEC = 10;  // bound on the whole login reply
constexpr int CLOUD_FRAME_WAIT_SEC = 21;  // bound on the wait for a frame, and on its rest

// Message ids.
constexpr int MSG_LOGIN = 100;
constexpr int MSG_STATUS = 106;
constexpr int MSG_ALARM_RAISED = 110;
constexpr int MSG_ALARM_CLEARED = 116;
constexpr int MSG_SWITCH_INFO = 130;
constexpr int MSG_SWITCH_PORTS = 131;
constexpr int MSG_DC_INFO = 145;
constexpr int MSG_AC24_INFO = 146;
constexpr int MSG_AC220_INFO = 147;
constexpr int MSG_REPLY = 200;
constexpr int MSG_KEEPALIVE = 666;
constexpr int MSG_SET_TEMP = 121;
constexpr int MSG_SWITCH_PORT_20 = 122;
constexpr int MSG_POWER_OUTPUT = 123;
constexpr int MSG_SWITCH_PORT_10 = 124;
constexpr int MSG_CAMERA_LIST = 210;
constexpr int MSG_BREAKER_RESTART = 400;
constexpr int MSG_RESET = 401;
constexpr int MSG_BREAKER_CLOSE = 403;
constexpr int MSG_LOGIN_OK = 600;
constexpr int MSG_FIRMWARE = 601;
constexpr int MSG_CLIP_NAME = 602;
constexpr int MSG_REDIRECT = 700;

// One queued message. direction 0: payload received from the server (data without header);
// direction 1: a complete frame to send. data holds len + 1 bytes, always zero-terminated.
// Allocated by add_queue_msg, freed (data, then the record) by the dispatcher.
struct queue_msg_t {
    int32_t direction;
    int32_t msg_id;
    char *data;
    int32_t len;
};
constexpr int32_t QUEUE_DIR_IN = 0;
constexpr int32_t QUEUE_DIR_OUT = 1;

// 16-byte header (big-endian id and length) and len payload bytes at out; 0, or 255 when a
// buffer is absent or the payload is longer than CLOUD_PAYLOAD_MAX.
int build_pakedge(int msg_id, void *out, const char *payload, int len);
// Fields of a received 16-byte header.
uint32_t cloud_head_id(const char *head);
uint32_t cloud_head_len(const char *head);
// 0 when magic and version are right; otherwise prints why and returns -1.
int cloud_head_check(const char *head);
// Sends the whole buffer: 0, or -1 (an error or a short send).
int socket_send(int sock, const char *data, int length);
// Receives exactly n bytes and stores a zero at buf[n] (buf holds n + 1 bytes): n, or -1.
int recv_d(int sock, char *buf, int n);
// As recv_d, giving up (-1) once timeout_ms have passed.
int recv_d_timed(int sock, char *buf, int n, int timeout_ms);
// Reads one frame and queues it while the link is up: 0 read, 1 bad header (frame consumed
// and discarded), -1 connection failed, header length over the buffer, or the frame not
// complete within CLOUD_FRAME_WAIT_SEC.
int server_sock_recv(int sock);
// Queues reply 200 "{[device][request_id][result]}" while the link is up.
int socket_send_kc(int sock, char *request_id, char *result);

// ---- the message queue (socket_opt_queue.cpp) ------------------------------------------

// Copies len bytes into a fresh entry and queues it; failures are printed. Entries keep the
// order in which they were queued; on the dispatcher thread this never waits.
void add_queue_msg(const void *data, int len, int msg_id, int direction);
// The outbound pattern: frame payload as msg_id and queue it (queue entry id queue_id)
// while the link is up. 1 when queued, 0 when the link was down.
int socket_opt_queue_frame(int msg_id, const void *payload, int len, int queue_id);
// The same with server_socket_mutex_lock already held by the caller.
int socket_opt_queue_frame_locked(int msg_id, const void *payload, int len, int queue_id);
// Sends a whole frame on the cloud socket at once, under the server lock, while the link is
// up; a failed send marks the link down. 0 sent, -1 send failed, 1 link down (not sent).
int socket_opt_send_now(const char *frame, int len);
// Server lock taken by the current thread; on the dispatcher thread it is taken without
// ever waiting on a producer that itself waits for queue space.
void socket_opt_server_lock(void);
void socket_opt_server_unlock(void);
// Marks the calling thread as the dispatcher, the queue's only consumer.
void socket_opt_dispatcher_enter(void);
// True on the dispatcher thread.
bool socket_opt_on_dispatcher(void);
// The next entry in queue order; waits while there is none. Dispatcher only.
queue_msg_t *socket_opt_queue_next(void);
// As socket_opt_queue_next without waiting: null when nothing is queued. For tests and
// fuzz targets that play the dispatcher.
queue_msg_t *socket_opt_queue_poll(void);

// ---- connection and login --------------------------------------------------------------

struct socket_link_t {
    int32_t sock;  // -1 when no connection is open
    char ip[32];   // dotted IPv4 address or host name
    int32_t port;
};

extern socket_link_t socket_server;  // cloud link; sock written only by its thread
extern socket_link_t socket_switch;  // switch link
// 1 while a logged-in connection is usable. Changed under server_socket_mutex_lock.
extern std::atomic<uint8_t> server_link_status;
// 1 from a login until the connection manager has asked for the full report after it: no
// status report may go out on the new connection before that one. Under
// server_socket_mutex_lock.
extern bool server_full_report_wait;
// 1 from the first datagram of the switch socket until its receive loop ends.
extern std::atomic<uint8_t> switch_link_status;
extern pthread_mutex_t server_socket_mutex_lock;
extern pthread_mutex_t switch_socket_mutex_lock;
extern pthread_t pthread_socket_switch;
extern pthread_t pthread_socket_server_line;

// Link records from the settings, then the two socket locks.
int socket_init(void);
// Endpoints from the settings into socket_server and socket_switch (sock untouched).
void socket_update(void);
// Copies a link's address and port as one consistent pair (ip holds 32 bytes).
void socket_link_get(const socket_link_t *link, char *ip, int32_t *port);
// Current socket of a link, for readers that hold no lock.
int socket_link_sock(const socket_link_t *link);
void socket_link_set_sock(socket_link_t *link, int sock);
// Starts the switch thread and the cloud connection thread: 0, or -1.
int socket_client_handle(void);
void *socket_main_thread_line(void *arg);
void *socket_main_thread_switch(void *arg);
// One connection attempt, lock held: 1 connected and logged in, 0 failed (sock -1).
int connect_server(void);
// Login exchange: 0 accepted (600), -1 otherwise.
int socket_opt_login(int sock);
// Takes a redirect "address:port": 1 stored, 0 not a valid address.
int parse_msg_700(char *payload);
int get_current_sec(void);

// ---- status reports --------------------------------------------------------------------

// State of the status thread between passes.
struct status_report_state_t {
    uint32_t report_alarm_status;  // alarm word as last reported
    uint8_t keepalive_cnt;
    uint8_t power_cnt;
};
constexpr int STATUS_PERIOD_MS = 50;
constexpr int STATUS_EVERY_PASSES = 200;

void *update_status_thread(void *arg);
// One pass of the status thread, without its closing pause.
void update_status_pass(status_report_state_t *st);
// Item list of a report for the change bits flags (ST included), cut to size.
void status_report_items(uint32_t flags, char *list, size_t size);
// Alarm items raised (raised 1) or cleared (raised 0) between last and cur.
void status_alarm_items(uint32_t cur, uint32_t last, int raised, char *list, size_t size);
int get_sys_runtime(void);

// ---- configuration fetch ---------------------------------------------------------------

constexpr int CLOUD_HTTP_PORT = 8088;
constexpr int CLOUD_HTTP_WAIT_SEC = 5;
constexpr int CLOUD_HTTP_RECV = 4095;

// One fetch: 1 no socket or no connection, 0 time-out or done, -1 send, wait or read error.
int update_cloud_config(void);
// The request text for this box into buf: its length, or -1 when it did not fit.
int cloud_config_request(char *buf, size_t size);
// Applies a JSON body to the settings in memory and re-drives the outputs.
int parse_config_and_update(char *body);

// JSON accessors over cJSON.
struct cJSON;
// String member name of object, or fallback when missing or not a string.
const char *cJSON_GetString(cJSON *object, const char *name, const char *fallback);
// Integer member name into *out (printed "%s = %d\r\n"); a missing member stores 0 and
// prints nothing. 0 found, -1 missing.
int cJSON_GetNumber(cJSON *object, const char *name, int *out);

// ---- dispatcher ------------------------------------------------------------------------

using socket_opt_handler_t = int (*)(int sock, char *payload);

void *socket_msg_handler_thread(void *arg);
// Handles or sends one entry and frees it.
void socket_opt_dispatch(queue_msg_t *msg);
// Handler of an inbound command id, or null for an id without one.
socket_opt_handler_t socket_opt_cmd_handler(int msg_id);
