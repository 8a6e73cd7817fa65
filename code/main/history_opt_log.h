#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Log forwarding client: the lines of the history file as 128-byte UDP datagrams to port 514
// of conf_setting.sys_log_server_ip, the backlog first, then new lines, at most one a second.
// The thread body pthread_sys_log_client is declared in history_opt.h.

constexpr int SYS_LOG_PORT = 514;
constexpr int SYS_LOG_DATAGRAM = 128;

// The thread's state: the open history file and the socket with its destination.
struct sys_log_client_t {
    FILE *file = nullptr;
    int sock = -1;
    sockaddr_in dest{};
    dev_t dev = 0;  // identity of the open file, to notice a rotation
    ino_t ino = 0;
};

// Steps of one outer turn (after its 10 s pause): 1 when forwarding is on and file and socket
// are open, else 0 (with the console message of what failed).
int sys_log_client_turn(sys_log_client_t *c);
// One turn of the inner loop (after its 1 s pause): sends the next line and returns 1, or 0
// at the end of the file (after a rotation the new file is followed from its beginning), or
// -1 when a line was sent and forwarding has been switched off meanwhile (file and socket
// are then closed).
int sys_log_client_line(sys_log_client_t *c);
// Closes and forgets file and socket.
void sys_log_client_close(sys_log_client_t *c);

// The forwarding settings, shared by the web settings handler (writer) and the client thread:
// the switch (conf_sys_log_en) is read on every turn, the server address when a socket is made.
// Stores the address (text cut to fit) and then the switch.
void sys_log_settings_store(int32_t en, const char *server_ip, size_t size);
