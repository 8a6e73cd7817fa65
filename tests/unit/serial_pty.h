#pragma once

// A pseudo-terminal pair for the serial tests: the code under test uses the slave end as its
// port, the test plays the device on the master end.

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class serial_pty {
   public:
    serial_pty() {
        if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        // The device side stays raw so nothing is echoed or translated.
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    ~serial_pty() {
        if (slave_ >= 0) close(slave_);
        close(master_);
    }
    serial_pty(const serial_pty &) = delete;
    serial_pty &operator=(const serial_pty &) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const char *name() const { return name_; }
    // Closes the slave end (for tests that open the port by path).
    void close_slave() {
        close(slave_);
        slave_ = -1;
    }

    // Device sends bytes; returns once the port side can read all of them.
    void send(const std::vector<uint8_t> &bytes) { send(bytes.data(), bytes.size()); }
    void send(const std::string &text) { send(reinterpret_cast<const uint8_t *>(text.data()), text.size()); }
    void send(const uint8_t *data, size_t len) {
        int before = pending(slave_);
        size_t off = 0;
        while (off < len) {
            ssize_t n = write(master_, data + off, len - off);
            if (n <= 0) throw std::runtime_error("pty write");
            off += static_cast<size_t>(n);
        }
        wait_pending(slave_, before + static_cast<int>(len));
    }

    // What the port side wrote, as the device sees it, once the line is quiet for 50 ms.
    std::vector<uint8_t> received(int first_ms = 500) {
        std::vector<uint8_t> out;
        int timeout = first_ms;
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, timeout) > 0) {
            uint8_t buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
            timeout = 50;
        }
        return out;
    }

    // What dev_uart_rs485_describe says of a pseudo-terminal (fd): it has no RS485 mode. qemu-arm
    // (the board build's tests) does not pass the request on and fails it with ENOSYS.
    static std::string rs485_text(int fd) {
        int rs[8];
        if (ioctl(fd, TIOCGRS485, rs) != 0 && errno == ENOSYS)
            return "rs485 : not readable (Function not implemented)";
        return "rs485 : not supported by the driver (Inappropriate ioctl for device)";
    }

    static int pending(int fd) {
        int n = 0;
        ioctl(fd, FIONREAD, &n);
        return n;
    }

   private:
    static void wait_pending(int fd, int want) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (pending(fd) < want && std::chrono::steady_clock::now() < end) usleep(1000);
    }

    int master_ = -1;
    int slave_ = -1;
    char name_[64] = {};
};
