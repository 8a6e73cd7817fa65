// Link records of the cloud and switch links, their locks and the link flags.
#include "socket_opt_link.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "conf_opt.h"

// Holds the endpoints, sockets and flags that the link threads share. Address and port travel as a
// pair under a private lock, while the socket number is read and written atomically without one.
// socket_update copies the settings into both records, replacing whatever was stored there.
socket_link_t socket_server = {-1, {0}, 0};
socket_link_t socket_switch = {-1, {0}, 0};
std::atomic<uint8_t> server_link_status{0};
// Not atomic, unlike the flags beside it, so reads need the server lock as well.
bool server_full_report_wait = false;
std::atomic<uint8_t> switch_link_status{0};
pthread_mutex_t server_socket_mutex_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t switch_socket_mutex_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_t pthread_socket_switch;
pthread_t pthread_socket_server_line;

namespace {

// Guards the address and port of both link records (innermost; never held while waiting).
pthread_mutex_t socket_link_addr_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void socket_link_set(socket_link_t *link, const char *ip, int32_t port) {
    pthread_mutex_lock(&socket_link_addr_lock);
    memset(link->ip, 0, sizeof(link->ip));
    snprintf(link->ip, sizeof(link->ip), "%s", ip);
    link->port = port;
    pthread_mutex_unlock(&socket_link_addr_lock);
}

// Copies the full 32-byte field, so a smaller buffer would be overrun.
void socket_link_get(const socket_link_t *link, char *ip, int32_t *port) {
    pthread_mutex_lock(&socket_link_addr_lock);
    memcpy(ip, link->ip, sizeof(link->ip));
    ip[sizeof(link->ip) - 1] = 0;
    *port = link->port;
    pthread_mutex_unlock(&socket_link_addr_lock);
}

// The acquire load pairs with the release store in socket_link_set_sock; direct access to sock
// would bypass this.
int socket_link_sock(const socket_link_t *link) {
    return std::atomic_ref<const int32_t>(link->sock).load(std::memory_order_acquire);
}

void socket_link_set_sock(socket_link_t *link, int sock) {
    std::atomic_ref<int32_t>(link->sock).store(sock, std::memory_order_release);
}

// Each record changes consistently, but not both in one step. A different cloud address makes
// receive_loop drop a running connection.
void socket_update(void) {
    char ip[32];
    memcpy(ip, conf_setting.server_ip, sizeof(ip));
    ip[sizeof(ip) - 1] = 0;
    socket_link_set(&socket_server, ip, conf_setting.server_port);
    memcpy(ip, conf_setting.switch_ip, sizeof(ip));
    ip[sizeof(ip) - 1] = 0;
    socket_link_set(&socket_switch, ip, conf_setting.switch_port);
}

// Must run before the link threads start, since initialising a mutex already in use is undefined.
int socket_init(void) {
    socket_update();
    pthread_mutex_init(&server_socket_mutex_lock, nullptr);
    pthread_mutex_init(&switch_socket_mutex_lock, nullptr);
    return 0;
}

int get_current_sec(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
}
