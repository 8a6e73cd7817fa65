#pragma once

// Cloud connection manager: uplink choice, connect, login, the receive loop and reconnects.

// Starts the switch thread and the cloud connection thread: 0, or -1.
int socket_client_handle(void);
void *socket_main_thread_line(void *arg);
// One connection attempt, lock held: 1 connected and logged in, 0 failed (sock -1).
int connect_server(void);
// Login exchange: 0 accepted (600), -1 otherwise.
int socket_opt_login(int sock);
// Takes a redirect "address:port": 1 stored, 0 not a valid address.
int parse_msg_700(char *payload);
