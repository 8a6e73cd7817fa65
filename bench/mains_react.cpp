// The least a mains-loss reaction must do, done by a bare program: the yardstick of the
// "mains loss -> first SF:1" figure. Every 1 ms it opens, reads and closes the mains line; on
// the first turn that reads a loss it writes the lamp and fan lines 0, each followed by its
// history line, the five load lines 0, the loss's history line, and sends the "SF:1" frame on
// the cloud link, and sends it again on the next two turns. The line writes, the history
// appends (one line each, flushed with fdatasync of the history file) and the send are the
// ones boxd makes, on the same board simulator; what boxd does besides (locks, change bits,
// formatting) is what the figure compares.
//
//   mains_react SERVER PORT DEVICE
//
// Binds to eth0, connects to SERVER:PORT, logs in as DEVICE (frame 100) and prints "ready"
// once the login is answered. Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cloud_frame.h"

namespace {

constexpr int MAINS = 124;
constexpr int LAMP = 121, FAN = 120;
constexpr int LOADS[] = {117, 115, 116, 129, 123};  // DC 12 V outputs 1 to 4, AC 24 V output 1
constexpr const char *HISTORY = "/usr/history/history";
constexpr uint32_t MSG_LOGIN = 100, MSG_ALARM = 110;
constexpr int NOTIFY_TURNS = 3;
constexpr long UTC8 = 8 * 3600;
constexpr int CONNECT_TRIES = 300;
constexpr useconds_t CONNECT_PAUSE_US = 100 * 1000;

volatile sig_atomic_t stop = 0;

void on_signal(int) {
    stop = 1;
}

void gpio_path(char *buf, size_t size, int pin, const char *file) {
    snprintf(buf, size, "/sys/class/gpio/gpio%d/%s", pin, file);
}

void write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, text, strlen(text)) < 0) {
        // an already exported line answers EBUSY
    }
    close(fd);
}

void line_setup(int pin, const char *direction) {
    char path[64], num[16];
    gpio_path(path, sizeof path, pin, "value");
    snprintf(num, sizeof num, "%d", pin);
    if (access(path, F_OK) != 0) write_file("/sys/class/gpio/export", num);
    gpio_path(path, sizeof path, pin, "direction");
    write_file(path, direction);
}

void line_off(int pin) {
    char path[64];
    gpio_path(path, sizeof path, pin, "value");
    write_file(path, "0");
}

// One history line as boxd writes it: time stamp, text, line feed, on storage before return.
void history_line(const char *text) {
    time_t t = time(nullptr) + UTC8;
    struct tm tm;
    gmtime_r(&t, &tm);
    char line[160];
    int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d ---- %s\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
    int fd = open(HISTORY, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st;
    fstat(fd, &st);
    if (write(fd, line, static_cast<size_t>(n)) != n) perror("history");
    fdatasync(fd);
    close(fd);
}

// A connection on eth0 to the cloud server, which may still be starting: retried for a while.
int cloud_connect(const char *server, int port) {
    const char dev[] = "eth0";
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, server, &dest.sin_addr) != 1) return -1;
    for (int attempt = 0; attempt < CONNECT_TRIES && !stop; attempt++) {
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) return -1;
        if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof dev) == 0 &&
            connect(sock, reinterpret_cast<sockaddr *>(&dest), sizeof dest) == 0)
            return sock;
        close(sock);
        usleep(CONNECT_PAUSE_US);
    }
    perror("cloud connect");
    return -1;
}

int cloud_login(const char *server, int port, const char *device) {
    int sock = cloud_connect(server, port);
    if (sock < 0) return -1;
    char payload[128], head[CLOUD_HEADER], reply[256];
    snprintf(payload, sizeof payload, "{[%s][u:bench,p:bench,v:1.1.1.1]}", device);
    const std::vector<char> login = cloud_frame(MSG_LOGIN, payload);
    if (send(sock, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size()) ||
        !recv_exact(sock, head, sizeof head)) {
        perror("cloud login");
        close(sock);
        return -1;
    }
    const uint32_t rlen = cloud_frame_length(head);
    if (rlen > sizeof reply || !recv_exact(sock, reply, rlen)) {
        close(sock);
        return -1;
    }
    return sock;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: mains_react SERVER PORT DEVICE\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    line_setup(MAINS, "in");
    line_setup(LAMP, "out");
    line_setup(FAN, "out");
    for (int pin : LOADS) line_setup(pin, "out");
    // boxd's history holds its start-up lines before any loss: the file exists.
    history_line("mains_react start");

    int sock = cloud_login(argv[1], atoi(argv[2]), argv[3]);
    if (sock < 0) return 1;
    char payload[96];
    snprintf(payload, sizeof payload, "{[%s][%s]}", argv[3], "SF:1");
    const std::vector<char> frame = cloud_frame(MSG_ALARM, payload);
    printf("ready\n");
    fflush(stdout);

    char value[64];
    gpio_path(value, sizeof value, MAINS, "value");
    int notify = NOTIFY_TURNS;
    while (!stop) {
        int fd = open(value, O_RDONLY | O_CLOEXEC);
        char buf[4] = {0};
        bool lost = false;
        if (fd >= 0) {
            lost = read(fd, buf, 3) > 0 && atoi(buf) == 1;
            close(fd);
        }
        if (lost && notify > 0) {
            if (notify == NOTIFY_TURNS) {
                line_off(LAMP);
                history_line("close led");
                line_off(FAN);
                history_line("close fan");
                for (int pin : LOADS) line_off(pin);
                history_line("lost power :WARNING");
            }
            notify--;
            if (send(sock, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
                perror("send");
        }
        usleep(1000);
    }
    close(sock);
    return 0;
}
