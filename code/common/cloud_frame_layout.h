#pragma once

#include <cstdint>
#include <cstring>

// Wire layout of the cloud link's frames and its message ids: the one definition that boxd and
// the server side (code/bridge) both build on.

inline constexpr char CLOUD_MAGIC[4] = {'<', '@', '#', '>'};
inline constexpr char CLOUD_VERSION[4] = {'B', '0', '0', '1'};

// Wire header of a cloud frame; `length` payload bytes follow it on the stream.
struct cloud_frame_t {
    char magic[4];    // "<@#>"
    char version[4];  // "B001"
    uint32_t msg_id;  // big-endian
    uint32_t length;  // big-endian
};
static_assert(sizeof(cloud_frame_t) == 16);

constexpr int CLOUD_HEAD_LEN = 16;

// The header's fields, read and written in place (16 bytes at head).
inline uint32_t cloud_be32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}
inline uint32_t cloud_head_id(const char *head) {
    return cloud_be32(head + 8);
}
inline uint32_t cloud_head_len(const char *head) {
    return cloud_be32(head + 12);
}
inline void cloud_head_put(char *head, uint32_t msg_id, uint32_t len) {
    memcpy(head, CLOUD_MAGIC, 4);
    memcpy(head + 4, CLOUD_VERSION, 4);
    for (int i = 0; i < 4; i++) {
        head[8 + i] = static_cast<char>((msg_id >> (24 - 8 * i)) & 0xff);
        head[12 + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
    }
}
// What is wrong with a received header, if anything.
enum class cloud_head_fault { none, magic, version };
inline cloud_head_fault cloud_head_fault_of(const char *head) {
    if (memcmp(head, CLOUD_MAGIC, 4) != 0) return cloud_head_fault::magic;
    if (memcmp(head + 4, CLOUD_VERSION, 4) != 0) return cloud_head_fault::version;
    return cloud_head_fault::none;
}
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
