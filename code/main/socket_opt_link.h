#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Link records of the cloud and switch links, their locks and the link flags.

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
// Stores a link's address (cut to its field) and port as one consistent pair.
void socket_link_set(socket_link_t *link, const char *ip, int32_t port);
// Copies a link's address and port as one consistent pair (ip holds 32 bytes).
void socket_link_get(const socket_link_t *link, char *ip, int32_t *port);
// Current socket of a link, for readers that hold no lock.
int socket_link_sock(const socket_link_t *link);
void socket_link_set_sock(socket_link_t *link, int sock);
// Seconds of the wall clock.
int get_current_sec(void);
