// Switch link: receive and forward the PoE switch's datagrams, heartbeat, socket lifecycle.
#include "socket_opt_switch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "conf_opt.h"
#include "history_opt.h"
#include "net_opt.h"
#include "socket_opt_frame.h"
#include "socket_opt_ipc.h"
#include "socket_opt_link.h"
#include "socket_opt_link_io.h"

// Keeps a UDP socket to the PoE switch open, turns the datagrams it receives into text messages
// queued for the cloud server, and sends the switch a periodic heartbeat. The switch thread
// repeats switch_link_turn, which opens the socket when there is none, starts the heartbeat thread
// and stays in receive_loop; accepted datagrams go on to switch_opt_datagram. The threads share
// the socket number, which is closed and replaced under switch_socket_mutex_lock, with -1 for no
// socket. The heartbeat thread takes that lock too, so it has to be joined without it.
pthread_t pthread_socket_heart_thread;

namespace {

// Heartbeat thread control; `running` belongs to the switch thread.
struct heart_ctl_t {
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex, because the switch thread sets it while the heartbeat thread tests it in
    // its wait.
    bool stop = false;
    bool running = false;
};
heart_ctl_t heart;

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int32_t le32s(const uint8_t *p) {
    return static_cast<int32_t>(le32(p));
}

const char *text_at(const uint8_t *p) {
    return reinterpret_cast<const char *>(p);
}

// snprintf returns the length it wanted to write, not the length it stored. This turns it into the
// stored length: 300 wanted in a 256-byte buffer gives 255, and an error gives 0, so callers can
// use the result as a byte count.
int text_len(int written, size_t size) {
    if (written < 0 || size == 0) return 0;
    return static_cast<size_t>(written) < size ? written : static_cast<int>(size - 1);
}

// Datagrams from anyone but the configured switch, counted per source; each source is
// printed at most once per SWITCH_REFUSED_PRINT_SEC.
struct refused_source_t {
    uint32_t addr;  // network order; 0 = free slot
    uint16_t port;
    unsigned count;  // refused since the last print
    int printed;     // seconds of the last print
};
refused_source_t refused[SWITCH_REFUSED_SOURCES];  // switch thread only

void refused_datagram(const sockaddr_in *from, int now) {
    refused_source_t *slot = nullptr;
    for (auto &r : refused)
        if (r.addr == from->sin_addr.s_addr && r.port == from->sin_port) slot = &r;
    if (!slot) {
        // A new source takes a free slot, or the one printed longest ago.
        slot = &refused[0];
        for (auto &r : refused) {
            if (r.addr == 0) {
                slot = &r;
                break;
            }
            if (r.printed < slot->printed) slot = &r;
        }
        *slot = {from->sin_addr.s_addr, from->sin_port, 0, now - SWITCH_REFUSED_PRINT_SEC};
    }
    slot->count++;
    if (now - slot->printed < SWITCH_REFUSED_PRINT_SEC) return;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from->sin_addr, text, sizeof(text));
    printf("switch datagram from %s:%d refused, %u since the last notice\r\n", text, ntohs(from->sin_port),
           slot->count);
    slot->printed = now;
    slot->count = 0;
}

// Closes the switch socket if it is still sock; under the lock.
void drop_socket(int sock) {
    pthread_mutex_lock(&switch_socket_mutex_lock);
    // The heartbeat thread may have closed this socket already, and its number may since belong to
    // another descriptor. Closing only on a match makes a second call for the same socket
    // harmless.
    if (socket_link_sock(&socket_switch) == sock) {
        close(sock);
        socket_link_set_sock(&socket_switch, -1);
    }
    pthread_mutex_unlock(&switch_socket_mutex_lock);
}

// 131: the records' texts in datagram order, split into several messages at record
// boundaries so that no text exceeds the frame limit.
void port_records(const uint8_t *data, int len) {
    char text[SWITCH_BUF] = {0};
    int used = 0;
    // Only whole records count: 217 bytes give (217 - 1) / 108 = 2, and a cut-off record at the
    // end is ignored. With no whole record the loop is skipped and the last call queues an empty
    // text.
    int count = len > 1 ? (len - 1) / SWITCH_PORT_RECORD_LEN : 0;
    for (int k = 0; k < count; k++) {
        const uint8_t *rec = data + 1 + SWITCH_PORT_RECORD_LEN * k;
        uint32_t traffic = le32(rec + SWITCH_PORT_TRAFFIC_OFF);
        // The shift is done unsigned, so a large value wraps instead of overflowing a signed type;
        // 1000 is passed on as 8000.
        ipc_info_set_traffic(rec[0], static_cast<int32_t>(traffic << 3));

        char one[SWITCH_PORT_TEXT_MAX];
        int n = switch_port_record_text(rec, one, sizeof(one));
        // Flushes before the record that would not fit, so a record is never divided.
        // CLOUD_PAYLOAD_MAX has to stay below SWITCH_BUF, since text also needs room for the
        // closing zero.
        if (used + n > CLOUD_PAYLOAD_MAX) {
            socket_opt_queue_frame(MSG_SWITCH_PORTS, text, used, MSG_SWITCH_PORTS);
            used = 0;
        }
        memcpy(text + used, one, static_cast<size_t>(n));
        used += n;
        text[used] = 0;
    }
    socket_opt_queue_frame(MSG_SWITCH_PORTS, text, used, MSG_SWITCH_PORTS);
}

// Acknowledgement of a command: byte 2 the result, bytes 3.. the request id.
void command_ack(const uint8_t *data, int len) {
    puts("receive set ack!");
    uint8_t raw[SWITCH_ACK_ID_OFF + 32] = {0};
    memcpy(raw, data, static_cast<size_t>(len < static_cast<int>(sizeof(raw)) ? len : sizeof(raw)));
    char request_id[32] = {0};
    memcpy(request_id, raw + SWITCH_ACK_ID_OFF, sizeof(request_id) - 1);
    if (request_id[0] == 0 || request_id[0] == 1) return;
    socket_opt_queue_reply(request_id, raw[2] ? "ok" : "fail");
}

// Receives and handles datagrams until the socket is dropped or fails.
void receive_loop(int sock, switch_link_state_t *st) {
    static uint8_t buf[SWITCH_BUF];  // this thread only
    for (;;) {
        char ip[32];
        conf_ip_addr_get(ip);
        if (conf_switch_en() == 0 || strcmp(ip, st->bound_ip) != 0) {
            drop_socket(sock);
            st->last_try = get_current_sec();
            switch_heart_stop();
            return;
        }
        usleep(1000);
        memset(buf, 0, sizeof(buf));

        // Waits a bounded time, then receives under the lock, so that a socket closed by a
        // sender (or its reused descriptor number) is never read.
        pollfd pfd{sock, POLLIN, 0};
        int ready = poll(&pfd, 1, SWITCH_POLL_MS);
        pthread_mutex_lock(&switch_socket_mutex_lock);
        if (socket_link_sock(&socket_switch) != sock) {
            pthread_mutex_unlock(&switch_socket_mutex_lock);
            return;
        }
        ssize_t n = 0;
        int err = 0;
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        if (ready > 0) {
            n = recvfrom(sock, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
            err = errno;
        }
        pthread_mutex_unlock(&switch_socket_mutex_lock);
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            return;
        }
        if (n == 0) continue;
        if (!switch_sender_ok(&from, get_current_sec())) continue;
        switch_link_status = 1;
        switch_opt_datagram(buf, static_cast<int>(n));
    }
}

}  // namespace

bool switch_sender_ok(const sockaddr_in *from, int now) {
    char ip[32];
    int32_t port;
    socket_link_get(&socket_switch, ip, &port);
    in_addr expected;
    // Both sides are compared in network byte order. If the configured address does not parse,
    // every sender is refused.
    if (from->sin_family == AF_INET && inet_pton(AF_INET, ip, &expected) == 1 &&
        from->sin_addr.s_addr == expected.s_addr && from->sin_port == htons(static_cast<uint16_t>(port)))
        return true;
    refused_datagram(from, now);
    return false;
}

int creat_udp_server(const char *ip, int port) {
    if (!ip) return -1;
    // Close-on-exec keeps programs started by this process from inheriting the socket and holding
    // the port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd <= 0) {
        // Descriptor 0 is treated as a failure too, but it is a real descriptor and has to be
        // closed.
        if (fd == 0) close(fd);
        puts("creat_udp_server fd <= 0");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        printf("udp bind err, ip:%s\n", ip);
        close(fd);
        return -1;
    }
    return fd;
}

int socket_send_to_switch(int sock, const void *data, int len) {
    char ip[32];
    int32_t port;
    socket_link_get(&socket_switch, ip, &port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ssize_t n = -1;
    if (data && len > 0)
        n = sendto(sock, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
                   sizeof(addr));
    if (n > 0) return 0;
    const char *text = static_cast<const char *>(data);
    // The data need not end in a zero, so the printed part stops at the first zero or at len,
    // whichever comes first.
    int shown = text && len > 0 ? static_cast<int>(strnlen(text, static_cast<size_t>(len))) : 0;
    printf("fd : %d ---data : %.*s ---length : %d\r\n", sock, shown, text ? text : "", len);
    printf("send to switch error\r");
    return -1;
}

int switch_info_text(const uint8_t *data, int len, char *out, size_t size) {
    if (!out || size == 0) return 0;
    // Fields beyond a short datagram print as empty text or 0. The last number occupies bytes 221
    // to 224, which fills SWITCH_INFO_LEN exactly. The precisions in the format keep a text
    // without a closing zero from running into the next field.
    uint8_t d[SWITCH_INFO_LEN] = {0};
    if (data && len > 0) memcpy(d, data, static_cast<size_t>(len < SWITCH_INFO_LEN ? len : SWITCH_INFO_LEN));
    int n = snprintf(out, size, "%.32s/%.32s/%.32s/%d/%.32s/%.32s/%.16s/%.35s/%d/%d/%d|", text_at(d + 1),
                     text_at(d + 33), text_at(d + 65), d[97], text_at(d + 98), text_at(d + 130),
                     text_at(d + 162), text_at(d + 178), le32s(d + 213), le32s(d + 217), le32s(d + 221));
    return text_len(n, size);
}

// Reads fixed offsets up to byte 106 without a length check, so the caller must supply a whole
// record. The value at offset 44 is printed as received, not times 8 as in port_records.
int switch_port_record_text(const uint8_t *r, char *out, size_t size) {
    if (!out || size == 0) return 0;
    int n = snprintf(out, size,
                     "%d/%d/%.32s/%d/%d/%u/%u/%u/%u/%u/%u/%u/%u/%u/%u/%u/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d|",
                     r[0], r[1], text_at(r + 2), r[34], r[35], le32(r + 36), le32(r + 40), le32(r + 44),
                     le32(r + 48), le32(r + 52), le32(r + 56), le32(r + 60), le32(r + 64), le32(r + 68),
                     le32(r + 72), le32(r + 76), r[80], r[81], le32s(r + 84), le32s(r + 88), le32s(r + 92),
                     le32s(r + 96), le32s(r + 100), r[104], r[105], r[106]);
    return text_len(n, size);
}

int switch_alarm_text(uint8_t type, uint8_t port, char *out, size_t size) {
    if (type < SWITCH_DG_W1_RAISED || type > SWITCH_DG_W2_CLEARED) return -1;
    // 0x23 W1 and 0x24 W2 raised, 0x25 W1 and 0x26 W2 cleared.
    int alarm = (type - SWITCH_DG_W1_RAISED) % 2 + 1;
    int raised = type <= SWITCH_DG_W2_RAISED;
    if (!out || size == 0) return 0;
    int n = snprintf(out, size, "{[%.*s][W%d@%d:%d]}", static_cast<int>(sizeof(conf_setting.device_num) - 1),
                     conf_setting.device_num, alarm, port, raised);
    return text_len(n, size);
}

void switch_opt_datagram(const uint8_t *data, int len) {
    if (!data || len <= 0) return;
    char text[SWITCH_BUF];
    switch (data[0]) {
        case SWITCH_DG_INFO: {
            int n = switch_info_text(data, len, text, sizeof(text));
            socket_opt_queue_frame(MSG_SWITCH_INFO, text, n, MSG_SWITCH_INFO);
            break;
        }
        case SWITCH_DG_PORTS:
            port_records(data, len);
            break;
        case SWITCH_DG_ACK:
            command_ack(data, len);
            break;
        case SWITCH_DG_W1_RAISED:
        case SWITCH_DG_W2_RAISED:
        case SWITCH_DG_W1_CLEARED:
        case SWITCH_DG_W2_CLEARED: {
            uint8_t port = len > 1 ? data[1] : 0;
            int n = switch_alarm_text(data[0], port, text, sizeof(text));
            int id = data[0] <= SWITCH_DG_W2_RAISED ? MSG_ALARM_RAISED : MSG_ALARM_CLEARED;
            socket_opt_queue_frame(id, text, n, id);
            break;
        }
        default:
            puts("--------->default");
            break;
    }
}

void *switch_socket_heart_thread(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), SWITCH_HEART_THREAD_NAME);
    puts("switch_socket_heart_thread creat");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(heart.mutex);
            // Waiting comes first, so the first heartbeat goes out one period after the start. The
            // predicate also catches a stop set before the wait began and ignores spurious
            // wakeups.
            if (heart.wake.wait_for(lock, std::chrono::seconds(SWITCH_HEART_SEC), [] { return heart.stop; }))
                return nullptr;
        }
        char ip[32];
        int32_t port;
        socket_link_get(&socket_switch, ip, &port);
        // Probed without the lock, so a slow answer does not hold up receiving.
        if (NetIsOk(ip, 0) != 0) continue;
        pthread_mutex_lock(&switch_socket_mutex_lock);
        // Read only after the probe and under the lock, since the socket may have changed
        // meanwhile. If the send fails, receive_loop finds the number changed and returns.
        int sock = socket_link_sock(&socket_switch);
        if (sock != -1 && socket_send_to_switch(sock, SWITCH_HEARTBEAT, sizeof(SWITCH_HEARTBEAT)) < 0) {
            close(sock);
            socket_link_set_sock(&socket_switch, -1);
        }
        pthread_mutex_unlock(&switch_socket_mutex_lock);
    }
}

int switch_heart_start(void) {
    if (heart.running) return 0;
    {
        std::lock_guard<std::mutex> lock(heart.mutex);
        // A stop left over from the previous run would end the new thread at once.
        heart.stop = false;
    }
    if (pthread_create(&pthread_socket_heart_thread, nullptr, switch_socket_heart_thread, nullptr) != 0) {
        puts("create switch heart thread failed");
        return -1;
    }
    // Set only after a successful create, so switch_heart_stop never joins a thread that does not
    // exist.
    heart.running = true;
    return 0;
}

void switch_heart_stop(void) {
    if (!heart.running) return;
    {
        std::lock_guard<std::mutex> lock(heart.mutex);
        heart.stop = true;
    }
    heart.wake.notify_all();
    // The heartbeat thread may be waiting for switch_socket_mutex_lock; a caller holding it here
    // would wait for ever.
    pthread_join(pthread_socket_heart_thread, nullptr);
    heart.running = false;
}

void switch_link_state_init(switch_link_state_t *st) {
    // Backdated so that the first socket need not wait out a full retry period.
    st->last_try = get_current_sec() - SWITCH_RETRY_SEC;
    memset(st->bound_ip, 0, sizeof(st->bound_ip));
}

void switch_link_turn(switch_link_state_t *st) {
    if (conf_switch_en() == 0) {
        sleep(SWITCH_DISABLED_SEC);
        return;
    }
    if (socket_link_sock(&socket_switch) == -1 && get_current_sec() - st->last_try > SWITCH_RETRY_SEC) {
        char ip[32];
        conf_ip_addr_get(ip);
        int sock = creat_udp_server(ip, SWITCH_LOCAL_PORT);
        if (sock < 0) {
            st->last_try = get_current_sec();
        } else {
            pthread_mutex_lock(&switch_socket_mutex_lock);
            socket_link_set_sock(&socket_switch, sock);
            pthread_mutex_unlock(&switch_socket_mutex_lock);
            memcpy(st->bound_ip, ip, sizeof(st->bound_ip));
        }
    }
    int sock = socket_link_sock(&socket_switch);
    if (sock == -1) {
        sleep(1);
        return;
    }

    switch_heart_start();
    receive_loop(sock, st);

    drop_socket(sock);
    st->last_try = get_current_sec();
    switch_heart_stop();
    history_opt_update(HISTORY_TEXT, 0, "Disconnect with switch !!");
    switch_link_status = 0;
}

void *socket_main_thread_switch(void *arg) {
    (void)arg;
    pthread_mutex_lock(&switch_socket_mutex_lock);
    // Marks the socket as absent before the first turn, which opens one only when it finds -1.
    socket_link_set_sock(&socket_switch, -1);
    pthread_mutex_unlock(&switch_socket_mutex_lock);
    switch_link_state_t st;
    switch_link_state_init(&st);
    for (;;) switch_link_turn(&st);
}
