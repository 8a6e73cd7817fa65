// Yardstick of the bridge's throughput: the least a server of the box protocol that publishes
// to MQTT does. Accepts one TCP connection, cuts frames out of it and publishes each payload at
// QoS 1 with libmosquitto (its own network thread), until `count` have been acknowledged; prints
// the seconds from the first frame to the last acknowledgement.
//   mqtt_loop PORT BROKER_PORT COUNT
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::atomic<long> acked{0};
void on_publish(mosquitto *, void *, int) {
    acked++;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    const int port = atoi(argv[1]), broker = atoi(argv[2]);
    const long count = atol(argv[3]);
    mosquitto_lib_init();
    mosquitto *m = mosquitto_new("mqtt-loop", true, nullptr);
    mosquitto_publish_callback_set(m, on_publish);
    mosquitto_max_inflight_messages_set(m, 20);
    if (mosquitto_connect(m, "127.0.0.1", broker, 30) != MOSQ_ERR_SUCCESS) return 1;
    mosquitto_loop_start(m);
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) return 1;
    printf("ready\n");
    fflush(stdout);
    const int c = accept(ls, nullptr, nullptr);
    std::string buf;
    char chunk[65536];
    long frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (frames < count) {
        const ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        if (frames == 0 && buf.empty()) t0 = std::chrono::steady_clock::now();
        buf.append(chunk, static_cast<size_t>(n));
        size_t pos = 0;
        while (buf.size() - pos >= 16) {
            const auto *h = reinterpret_cast<const unsigned char *>(buf.data() + pos);
            const uint32_t len =
                (uint32_t{h[12]} << 24) | (uint32_t{h[13]} << 16) | (uint32_t{h[14]} << 8) | h[15];
            if (buf.size() - pos < 16 + len) break;
            mosquitto_publish(m, nullptr, "loop/event", static_cast<int>(len), buf.data() + pos + 16, 1,
                              false);
            frames++;
            pos += 16 + len;
        }
        buf.erase(0, pos);
    }
    while (acked < count) usleep(1000);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%ld %.6f\n", frames, s);
    close(c);
    close(ls);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
