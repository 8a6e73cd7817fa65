#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud_frame_layout.h"

// Cloud frames: the queue entry record, sending and receiving whole frames, and the command
// reply; the wire layout and message ids are in cloud_frame_layout.h.

// One queued message. direction 0: payload received from the server (data without header);
// direction 1: a complete frame to send. data holds len + 1 bytes, always zero-terminated.
// Allocated by the queue (socket_opt_queue.h), freed (data, then the record) by the dispatcher.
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
// The 16-byte header of a frame into head, waiting until deadline (monotonic ms):
// CLOUD_HEAD_LEN, or -1 (connection failed or time-out).
int cloud_head_recv(int sock, char *head, int64_t deadline);
// The payload that head announces into payload (bound.payload_buf bytes, stored
// zero-terminated), waiting until deadline: its length, or -1 (connection failed, time-out, or
// a length over the buffer, which is said).
int cloud_payload_recv(int sock, const char *head, char *payload, const cloud_frame_bound_t &bound,
                       int64_t deadline);
// Reads one whole frame into head (16 bytes) and payload (bound.payload_buf bytes, stored
// zero-terminated), waiting at most bound.wait_ms for all of it: 0 read, 1 bad magic or
// version (frame consumed), -1 connection failed, length over the buffer, or time-out.
int cloud_frame_recv(int sock, char *head, char *payload,
                     const cloud_frame_bound_t &bound = CLOUD_FRAME_BOUND);
