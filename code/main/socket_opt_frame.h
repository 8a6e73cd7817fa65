#pragma once

#include <cstddef>
#include <cstdint>

// Cloud frames: the 16-byte header and payload, the message ids, the queue entry record,
// sending and receiving whole frames, and the command reply.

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
// The bound of one frame's read: the payload buffer it fills, how long the whole frame may take,
// and the name of the frame in the console line of a length over the buffer.
struct cloud_frame_bound_t {
    int payload_buf;
    int wait_ms;
    const char *what;
};
constexpr cloud_frame_bound_t CLOUD_FRAME_BOUND{CLOUD_RECV_BUF, CLOUD_FRAME_WAIT_SEC * 1000, "recv"};
// The login holds the connection lock while it waits: a shorter bound, a smaller reply.
constexpr cloud_frame_bound_t CLOUD_LOGIN_BOUND{CLOUD_LOGIN_BUF, CLOUD_LOGIN_WAIT_SEC * 1000, "login reply"};
// Reads one whole frame into head (16 bytes) and payload (bound.payload_buf bytes, stored
// zero-terminated), waiting at most bound.wait_ms for all of it: 0 read, 1 bad magic or
// version (frame consumed), -1 connection failed, length over the buffer, or time-out.
int cloud_frame_recv(int sock, char *head, char *payload,
                     const cloud_frame_bound_t &bound = CLOUD_FRAME_BOUND);
