#pragma once

#include <cstddef>
#include <cstdint>

// Control commands of the cloud server, run on the dispatcher thread. Each handler takes the
// cloud socket (unused) and the zero-terminated payload; results are ignored by the caller.

constexpr int CMD_ID_SIZE = 32;     // request id: at most 31 characters
constexpr int CMD_VALUE_SIZE = 4;   // short numeric values: at most 3 characters
constexpr int CMD_INDEX_SIZE = 16;  // channel index of 123: at most 15 characters

// Switch datagrams sent by the commands.
constexpr uint8_t SWITCH_CMD_PORT_20 = 0x20;  // 122
constexpr uint8_t SWITCH_CMD_PORT_10 = 0x10;  // 124, and the reset of 401
constexpr uint8_t SWITCH_CMD_CAMERAS = 0x22;  // 210
constexpr int SWITCH_PORT_CMD_LEN = 35;       // type, port, value, request id (32)
constexpr int SWITCH_RESET_LEN = 33;          // type, request id (32)

int socket_opt_parse_s1(int sock, char *payload);   // 121 temperature thresholds
int socket_opt_parse_122(int sock, char *payload);  // switch port command, type 0x20
int socket_opt_parse_123(int sock, char *payload);  // power output
int socket_opt_parse_124(int sock, char *payload);  // switch port command, type 0x10
int socket_opt_parse_210(int sock, char *payload);  // camera list
int socket_opt_parse_400(int sock, char *payload);  // breaker restart
int socket_opt_parse_401(int sock, char *payload);  // box reboot (1) or switch reset (0)
int socket_opt_parse_403(int sock, char *payload);  // breaker switch-off
int socket_opt_parse_602(int sock, char *payload);  // name part of the next alarm clip

// Decimal value of a captured text: leading blanks and a sign allowed, digits up to the
// first other character, no digits give 0; saturates at the int range.
int cmd_value(const char *text);

// Sends one command datagram to the switch under switch_socket_mutex_lock and replies to
// the request: "fail" when the send failed (the switch socket is then closed and set to -1),
// otherwise "ok", also when there is no switch socket (nothing sent). 0 ok, -1 fail.
int cmd_switch_send(char *request_id, const void *data, int len);
