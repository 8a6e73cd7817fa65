#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Switch link: the PoE switch's UDP datagrams (switch information, port records, port alarms,
// command acknowledgements) forwarded to the cloud server, port traffic into the camera
// table, and the heartbeat. socket_switch, switch_socket_mutex_lock, switch_link_status and
// the link flag are in socket_opt_link.h.

constexpr int SWITCH_LOCAL_PORT = 7778;       // local end, on the wired address
constexpr int SWITCH_BUF = 4096;              // receive and text buffers
constexpr int SWITCH_RETRY_SEC = 10;          // a new socket at most every this many seconds
constexpr int SWITCH_DISABLED_SEC = 5;        // the setting is read again this often
constexpr int SWITCH_HEART_SEC = 10;          // heartbeat period
constexpr int SWITCH_POLL_MS = 1000;          // settings and a dropped socket noticed this fast
constexpr int SWITCH_REFUSED_SOURCES = 8;     // foreign senders counted at a time
constexpr int SWITCH_REFUSED_PRINT_SEC = 60;  // each printed at most this often

// Datagram types from the switch; all numbers little-endian, byte 0 the type.
constexpr uint8_t SWITCH_DG_INFO = 0x01;
constexpr uint8_t SWITCH_DG_PORTS = 0x03;
constexpr uint8_t SWITCH_DG_W1_RAISED = 0x23;
constexpr uint8_t SWITCH_DG_W2_RAISED = 0x24;
constexpr uint8_t SWITCH_DG_W1_CLEARED = 0x25;
constexpr uint8_t SWITCH_DG_W2_CLEARED = 0x26;
constexpr uint8_t SWITCH_DG_ACK = 0xE0;

constexpr int SWITCH_INFO_LEN = 225;         // type byte and the 224-byte record
constexpr int SWITCH_PORT_RECORD_LEN = 108;  // records from byte 1
constexpr int SWITCH_PORT_TRAFFIC_OFF = 44;  // u32 in the record; stored times 8
constexpr int SWITCH_PORT_TEXT_MAX = 256;    // longest text of one record is 250 characters
constexpr int SWITCH_ACK_ID_OFF = 3;         // request id text, 32 bytes

constexpr uint8_t SWITCH_HEARTBEAT[2] = {0xF0, 0x01};

// The switch thread: socket, receive loop and reconnects; never returns.
void *socket_main_thread_switch(void *arg);

// Handle and name (as in the process listing) of the current heartbeat thread.
extern pthread_t pthread_socket_heart_thread;
constexpr const char *SWITCH_HEART_THREAD_NAME = "switch_heart";

// Heartbeat: every SWITCH_HEART_SEC, while the switch answers a ping through eth0, sends
// 0xF0 0x01 under the lock; a failed send closes the socket. Started and stopped (joined)
// by the switch thread with switch_heart_start and switch_heart_stop.
void *switch_socket_heart_thread(void *arg);
// Starts the heartbeat thread unless it runs; 0, or -1.
int switch_heart_start(void);
// Asks the heartbeat thread to end and joins it (it ends at once unless it is probing or
// sending, which it finishes first). Must not be called with switch_socket_mutex_lock held.
void switch_heart_stop(void);

// UDP socket bound to ip:port, or -1 ("udp bind err, ip:%s\n" when the bind fails).
int creat_udp_server(const char *ip, int port);
// One datagram to socket_switch's address and port: 0 when bytes went out, -1 otherwise.
// Callers hold switch_socket_mutex_lock, use it only while socket_switch.sock is open, and
// after -1 close the socket and set socket_switch.sock to -1 before unlocking.
int socket_send_to_switch(int sock, const void *data, int len);

// True when a datagram came from the configured switch (socket_switch's address and port);
// any other sender is counted and printed at most once a minute per source. now: seconds.
bool switch_sender_ok(const sockaddr_in *from, int now);

// Message texts of the switch's datagrams; each returns the text's length. data/len is the
// whole datagram (type byte included); bytes beyond len count as zero.
// 130: "%s/%s/%s/%d/%s/%s/%s/%s/%d/%d/%d|".
int switch_info_text(const uint8_t *data, int len, char *out, size_t size);
// 131: one port record of SWITCH_PORT_RECORD_LEN bytes, 26 fields, ended by "|".
int switch_port_record_text(const uint8_t *record, char *out, size_t size);
// 110 and 116: "{[device][W1@port:1]}" and the like for the alarm types; -1 for other types.
int switch_alarm_text(uint8_t type, uint8_t port, char *out, size_t size);

// Acts on one received datagram: queues 130, 131 (split into several messages at record
// boundaries when the texts exceed the frame limit), 110 or 116 while the cloud link is up,
// stores the port traffic in the camera table, relays acknowledgements as replies.
void switch_opt_datagram(const uint8_t *data, int len);

// State of the switch thread between turns.
struct switch_link_state_t {
    int last_try;       // seconds of the last attempt or drop
    char bound_ip[32];  // the wired address the open socket is bound to
};
// Fresh state: the first attempt may come at once.
void switch_link_state_init(switch_link_state_t *st);
// One turn of the switch thread: a SWITCH_DISABLED_SEC wait while the link is disabled, a
// 1 s wait while there is no socket, or, with a socket, the receive loop until the socket
// is dropped (then "Disconnect with switch !!").
void switch_link_turn(switch_link_state_t *st);
