// Cloud connection manager: uplink choice, connect, login, receive loop, reconnects.
#include "socket_opt_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "fournet_opt.h"
#include "history_opt.h"
#include "mono_clock.h"
#include "net_opt.h"
#include "socket_opt_config.h"
#include "socket_opt_frame.h"
#include "socket_opt_link.h"
#include "socket_opt_link_io.h"
#include "socket_opt_switch.h"
#include "socket_opt_update.h"

namespace {

// Keeps one TCP connection to the cloud server alive. The thread in socket_main_thread_line
// repeats one cycle: connect_server picks an uplink, connects and logs in, receive_loop queues
// incoming frames until the link fails, then the socket is closed and a pause precedes the next
// try. The target address is shared through socket_server, so a login redirect or a settings
// reload takes effect by rewriting that record. server_link_status, changed under
// server_socket_mutex_lock, tells other threads whether they may send.
constexpr int RETRY_AFTER_SEC = 10;
constexpr int ATTEMPTS_BEFORE_RELOAD = 10;

// Takes the server lock itself, so it must not be called with that lock held, as it is inside
// connect_server.
void link_down(void) {
    pthread_mutex_lock(&server_socket_mutex_lock);
    server_link_status = 0;
    pthread_mutex_unlock(&server_socket_mutex_lock);
}

// Runs the receive loop on an open, logged-in connection until it ends; the reason text.
const char *receive_loop(int sock, const char *saved_ip) {
    // The checks after a frame run only when one arrives; a silent link ends by the poll timeout
    // instead. The returns all leave server_link_status at 0, which the caller relies on before
    // closing the socket.
    for (;;) {
        pollfd pfd{sock, POLLIN, 0};
        int r = poll(&pfd, 1, CLOUD_FRAME_WAIT_SEC * 1000);
        if (r < 0) {
            if (errno == EINTR) continue;
            perror("select error:");
            link_down();
            usleep(10000);
            return "Disconnect with cloud server !!";
        }
        if (r == 0) {
            puts("select time out");
            link_down();
            usleep(10000);
            return "Disconnect with cloud server !!";
        }
        // Only a negative result ends the link. A bad header gives 1, and since that frame has
        // been consumed, the stream continues at the next one.
        if (server_sock_recv(sock) < 0) {
            printf("server_sock_recv error-----> fd : %d\r\n", sock);
            link_down();
            return "Disconnect with cloud server !!";
        }
        // Another thread may have cleared the flag after a failed send in socket_opt_send_now.
        if (server_link_status == 0) return "Disconnect with cloud server !!";

        char ip[32];
        int32_t port;
        socket_link_get(&socket_server, ip, &port);
        // While on wwan0, a successful probe over eth0 (0 means reachable) drops the link on
        // purpose, so that connect_server can choose the wire again.
        if (conf_setting.net_choice == 1 && NetIsOk(ip, 0) == 0) {
            link_down();
            return "recovery line connect.";
        }
        // A changed address or a disabled server ends the link; a change of port alone does not.
        if (strcmp(ip, saved_ip) != 0 || conf_setting.server_en == 0) {
            link_down();
            return "Disconnect with cloud server !!";
        }
    }
}

}  // namespace

// If the second create fails, -1 is returned while the switch thread is already running.
int socket_client_handle(void) {
    if (pthread_create(&pthread_socket_switch, nullptr, socket_main_thread_switch, nullptr) != 0) {
        printf("create socket pthread for switch error!/n");
        return -1;
    }
    if (pthread_create(&pthread_socket_server_line, nullptr, socket_main_thread_line, nullptr) != 0) {
        printf("create socket pthread for cloud by line error!/n");
        return -1;
    }
    return 0;
}

int parse_msg_700(char *payload) {
    printf("%s data : %s\r\n", __func__, payload);
    char addr[32] = {0};
    int port = 0;
    sscanf(payload, "%31[^:]:%d", addr, &port);
    printf("set new server ip %s port %d\n", addr, port);
    // Only a plain dotted address is taken: the text becomes the next connection's target and
    // goes into history lines, so nothing may follow the fourth number.
    in_addr parsed;
    if (checkIP(addr) != 1 || inet_pton(AF_INET, addr, &parsed) != 1) return 0;
    socket_link_set(&socket_server, addr, port);
    return 1;
}

int socket_opt_login(int sock) {
    char payload[CLOUD_TEXT_PAYLOAD];
    char frame[CLOUD_TEXT_FRAME];
    snprintf(payload, sizeof(payload), "{[%s][u:%s,p:%s,v:%s]}", conf_setting.device_num,
             conf_setting.server_user, conf_setting.server_pass, conf_setting.sys_version);
    int len = static_cast<int>(strlen(payload));
    build_pakedge(MSG_LOGIN, frame, payload, len);
    if (socket_send(sock, frame, CLOUD_HEAD_LEN + len) < 0) {
        printf("login send failed, user %s\r\n", conf_setting.server_user);
        return -1;
    }

    // The whole reply within the login's bound: the connection lock is held meanwhile.
    const int64_t deadline = mono_ms() + CLOUD_LOGIN_BOUND.wait_ms;
    char head[CLOUD_HEAD_LEN] = {0};
    int i = cloud_head_recv(sock, head, deadline);
    printf("recv i=%d\n", i);
    if (i <= 0) return -1;
    uint32_t msg_id = cloud_head_id(head);
    char reply[CLOUD_LOGIN_BUF];
    int r = cloud_payload_recv(sock, head, reply, CLOUD_LOGIN_BOUND, deadline);
    printf("recv length = %d,str = %s\n", r, reply);
    if (r < 0) return -1;
    if (cloud_head_check(head) != 0) return -1;
    if (msg_id == MSG_LOGIN_OK) return 0;
    if (msg_id == MSG_REDIRECT) parse_msg_700(reply);
    return -1;
}

int connect_server(void) {
    char ip[32];
    int32_t port;
    socket_link_get(&socket_server, ip, &port);

    char target[32] = {0};
    if (checkIP(ip) == 1) {
        snprintf(target, sizeof(target), "%s", ip);
    } else {
        puts("checkIP err");
        if (hostname_to_ip(ip, target) != 0) {
            puts("get server_ip err");
            history_opt_textf("cloud server ip %s err", ip);
            return 0;
        }
        printf("get server_ip ok,%s\n", target);
    }

    if (NetIsOk(target, 0) == 0) {
        conf_setting.net_choice = 0;
        fournet_route_set(conf_setting.gateway);
    } else if (NetIsOk(target, 1) == 0) {
        printf("eth0: Network unreachable! server : %s\r\n", target);
        conf_setting.net_choice = 1;
    } else {
        history_opt_textf("connect_server: %s Network unreachable!", target);
        return 0;
    }
    if (conf_setting.net_choice == 1 && NetIsOk(target, 1) != 0) {
        printf("wwan0: Network unreachable! server : %s\r\n", target);
        history_opt_textf("Network unreachable! server : %s", target);
        return 0;
    }

    char eth0_ip[16] = {0};
    if (fournet_ip_get("eth0", eth0_ip) < 0) return 0;
    if (strncmp(eth0_ip, conf_setting.ip_addr, 15) != 0) fournet_ip_set("eth0", conf_setting.ip_addr);
    printf("ipaddr : %s\r\n", eth0_ip);

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock <= 0) {
        if (sock == 0) close(sock);
        socket_link_set_sock(&socket_server, -1);
        history_opt_update(HISTORY_TEXT, 0, "connect_server: creat sock failed");
        printf("creat sock failed!\r");
        return 0;
    }
    socket_link_set_sock(&socket_server, sock);

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, target, &dest.sin_addr);
    printf("server ip %s server port %d\r\n", target, port);

    // Every frame goes out in one send; without Nagle's wait a reply sent right after a status
    // report leaves at once instead of after the server's delayed acknowledgement (up to 40 ms).
    const int nodelay = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);

    if (conf_setting.net_choice == 1) {
        fournet_sock_ifrname_set(sock, "wwan0");
        printf("%s %d net with wireless!\r\n", __func__, __LINE__);
    } else {
        fournet_sock_ifrname_set(sock, "eth0");
        printf("%s %d net with line!\r\n", __func__, __LINE__);
    }

    if (connect(sock, reinterpret_cast<sockaddr *>(&dest), sizeof(dest)) < 0) {
        printf("connect err, ip:%s, port:%d sock : %d\n", target, port, sock);
        history_opt_textf("connect server %s failed", target);
        close(sock);
        socket_link_set_sock(&socket_server, -1);
        return 0;
    }
    if (socket_opt_login(sock) >= 0) return 1;
    history_opt_textf("login server %s failed", target);
    close(sock);
    socket_link_set_sock(&socket_server, -1);
    printf("reconnect server!\r");
    return 0;
}

void *socket_main_thread_line(void *arg) {
    (void)arg;
    socket_link_set_sock(&socket_server, -1);
    uint8_t attempts = 0;
    int last_fail = get_current_sec() - RETRY_AFTER_SEC;
    printf("------------------------->socket_main_thread_line creat %d\n", __LINE__);

    for (;;) {
        if (conf_setting.server_en == 0) {
            sleep(5);
            continue;
        }
        int now = get_current_sec();
        if (socket_link_sock(&socket_server) == -1 && now - last_fail > RETRY_AFTER_SEC) {
            attempts++;
            pthread_mutex_lock(&server_socket_mutex_lock);
            printf("start connect server!\r");
            if (connect_server()) {
                printf("login server success\r");
                history_opt_update(HISTORY_TEXT, 0, "login cloud server success");
                update_login_mark();
                server_link_status = 1;
                server_full_report_wait = true;
                attempts = 0;
            } else {
                last_fail = get_current_sec();
                server_link_status = 0;
                puts("connected false");
            }
            pthread_mutex_unlock(&server_socket_mutex_lock);
        }
        if (attempts >= ATTEMPTS_BEFORE_RELOAD) {
            attempts = 0;
            socket_update();
        }
        int sock = socket_link_sock(&socket_server);
        if (sock == -1) {
            sleep(1);
            continue;
        }

        update_cloud_config();
        // Full report, the first on this connection; bits still pending from before the login
        // are kept.
        pthread_mutex_lock(&server_socket_mutex_lock);
        box_status_set_change(CHG_FULL_REPORT);
        server_full_report_wait = false;
        pthread_mutex_unlock(&server_socket_mutex_lock);

        char saved_ip[32];
        int32_t port;
        socket_link_get(&socket_server, saved_ip, &port);
        printf("start receive!\r");
        const char *reason = receive_loop(sock, saved_ip);

        close(sock);
        last_fail = get_current_sec();
        socket_link_set_sock(&socket_server, -1);
        history_opt_update(HISTORY_TEXT, 0, reason);
    }
    return nullptr;
}
