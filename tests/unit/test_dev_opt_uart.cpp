#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dev_opt_uart.h"
#include "serial_pty.h"

namespace {

struct line_case {
    int32_t baud;
    uint8_t databit;
    uint8_t parity;
    uint8_t stopbit;
    speed_t speed;
    tcflag_t csize;
    bool parenb;
    bool parodd;
    bool cstopb;
};

const line_case line_cases[] = {
    {115200, 8, 'N', 1, B115200, CS8, false, false, false},
    {9600, 8, 'n', 1, B9600, CS8, false, false, false},
    {0, 8, 'N', 1, B0, CS8, false, false, false},
    {50, 5, 'E', 2, B50, CS5, true, false, true},
    {134, 6, 'e', 1, B134, CS6, true, false, false},
    {1800, 7, 'O', 2, B1800, CS7, true, true, true},
    {230400, 7, 'o', 1, B230400, CS7, true, true, false},
    {57600, 8, 'N', 2, B57600, CS8, false, false, true},
    // Numbers outside the tables fall back to 115200, 8 bits, no parity, one stop bit.
    {14400, 9, 'S', 0, B115200, CS8, false, false, false},
    {-1, 4, 'M', 3, B115200, CS8, false, false, false},
    {128000, 0, 0, 1, B115200, CS8, false, false, false},
};

std::string describe(const line_case &c) {
    return std::to_string(c.baud) + "/" + std::to_string(c.databit) + "/" + std::string(1, char(c.parity)) +
           "/" + std::to_string(c.stopbit);
}

// What a raw port must not do: translate, echo, wait for lines, raise signals, control flow.
void expect_raw(const termios &t, const std::string &what) {
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u) << what;
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u) << what;
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | BRKINT | IGNBRK), 0u) << what;
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD)) << what;
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << what;
    EXPECT_EQ(t.c_cc[VMIN], 0) << what;
    EXPECT_EQ(t.c_cc[VTIME], 0) << what;
}

}  // namespace

// The attributes a port really holds after dev_uart_config. A pseudo-terminal keeps speed,
// stop bits, the odd-parity flag, the input flags and the read timing as set, but the kernel
// forces 8-bit characters and parity off on it; those two are checked on the record that
// dev_uart_config applies.
TEST(DevUartConfig, LineSettingsTable) {
    for (const auto &c : line_cases) {
        const std::string what = describe(c);
        termios built = dev_uart_termios(c.baud, c.databit, c.parity, c.stopbit);
        EXPECT_EQ(built.c_cflag & CSIZE, c.csize) << what;
        EXPECT_EQ((built.c_cflag & PARENB) != 0, c.parenb) << what;
        expect_raw(built, what);

        serial_pty pty;
        ASSERT_EQ(dev_uart_config(pty.slave(), c.baud, c.databit, c.parity, c.stopbit), 0) << what;
        termios t{};
        ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.speed) << what;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << what;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb) << what;
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd) << what;
        // Parity on: input parity check and eighth-bit stripping; parity off: neither.
        EXPECT_EQ(t.c_iflag & (INPCK | ISTRIP), c.parenb ? tcflag_t(INPCK | ISTRIP) : 0u) << what;
        expect_raw(t, what);
    }
}

TEST(DevUartConfig, NotATerminalFails) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dev_uart_config(p[0], 9600, 8, 'N', 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("set_port/tcgetattr"), std::string::npos);
    close(p[0]);
    close(p[1]);
}

// Input that arrived before the settings were applied is discarded.
TEST(DevUartConfig, DiscardsUnreadInput) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    pty.send(std::string("stale"));
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    char buf[UART_RECV_SIZE];
    EXPECT_EQ(dev_uart_recv(pty.slave(), buf, sizeof buf), 0);
}

TEST(DevUartOpen, OpensByPathAndConfigures) {
    serial_pty pty;
    testing::internal::CaptureStdout();
    int fd = dev_uart_open(pty.name(), 9600, 7, 'O', 2);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(fd, 0);
    // A pseudo-terminal has no RS485 mode; a serial driver answers with its own.
    EXPECT_EQ(out, std::string("dev : ") + pty.name() +
                       " baud : 9600 databit : 7 parity : O stopbit : 2\r\n" + "dev : " + pty.name() + " " +
                       serial_pty::rs485_text(pty.slave()) + "\r\n");
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    expect_raw(t, "open");
    close(fd);
}

TEST(DevUartOpen, MissingDeviceReportsAndSkipsConfiguration) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int fd = dev_uart_open("/dev/ttymxc-missing", 9600, 8, 'N', 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out, "-------------->open /dev/ttymxc-missing error!!!\r\n");
    EXPECT_EQ(err.rfind("open: ", 0), 0u) << err;
    EXPECT_EQ(err.find("set_port"), std::string::npos);
}

TEST(DevUartRecv, EmptyReadReturnsAtOnce) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 115200, 8, 'N', 1), 0);
    char buf[UART_RECV_SIZE];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_uart_recv(pty.slave(), buf, sizeof buf), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(dev_uart_recv(-1, buf, sizeof buf), -1);
}

// A full buffer keeps its terminator without losing a byte: the read takes one byte less
// and the rest waits for the next read.
TEST(DevUartRecv, FullReadLosesNothing) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 115200, 8, 'N', 1), 0);
    std::string sent;
    for (int i = 0; i < UART_RECV_SIZE + 10; i++) sent += char('A' + i % 26);
    pty.send(sent);

    std::string got;
    char buf[UART_RECV_SIZE];
    memset(buf, 0x55, sizeof buf);
    int n = dev_uart_recv(pty.slave(), buf, sizeof buf);
    ASSERT_EQ(n, UART_RECV_SIZE - 1);
    EXPECT_EQ(buf[n], 0);
    EXPECT_EQ(strlen(buf), size_t(n));
    got.append(buf, n);
    n = dev_uart_recv(pty.slave(), buf, sizeof buf);
    ASSERT_EQ(n, 11);
    EXPECT_EQ(buf[n], 0);
    got.append(buf, n);
    EXPECT_EQ(got, sent);

    // Small buffers are terminated inside themselves.
    pty.send(std::string("0123456789"));
    char small[4];
    EXPECT_EQ(dev_uart_recv(pty.slave(), small, sizeof small), 3);
    EXPECT_STREQ(small, "012");
}

// A reply that arrives in pieces is read whole once the line goes quiet.
TEST(DevUartRecv, FrameGathersPieces) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    pty.send(std::string("01 03 16 "));
    std::thread rest([&] {
        usleep(10 * 1000);
        const char more[] = "rest of frame";
        EXPECT_EQ(write(pty.master(), more, strlen(more)), ssize_t(strlen(more)));
    });
    char buf[100];
    int n = dev_uart_recv_frame(pty.slave(), buf, sizeof buf, 100);
    rest.join();
    EXPECT_EQ(std::string(buf, n), "01 03 16 rest of frame");
    EXPECT_EQ(dev_uart_recv_frame(pty.slave(), buf, sizeof buf, 100), 0);
}

// Four characters end a frame where they take longer than 20 ms, so a slow line is not cut
// between two characters.
TEST(DevUartFrameGap, FromTheLineSpeed) {
    const struct {
        int32_t baud;
        int gap_ms;
    } cases[] = {{115200, 20}, {9600, 20}, {2400, 20}, {1800, 23}, {1200, 34},
                 {300, 134},   {50, 800},  {0, 20},    {-5, 20}};
    for (const auto &c : cases) EXPECT_EQ(dev_uart_frame_gap_ms(c.baud), c.gap_ms) << c.baud;
}

TEST(DevUartEcho, LeadingCopiesOfTheBoxsFramesOnly) {
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {9, 8, 7, 6};
    const uint8_t *const frames[] = {a, b};
    const struct {
        std::vector<uint8_t> chunk;
        int echo;
    } cases[] = {
        {{1, 2, 3, 4, 0x55}, 4},
        {{9, 8, 7, 6, 1, 2, 3, 4, 1, 2, 3, 4}, 12},
        {{1, 2, 3}, 0},           // a copy cut short is no echo
        {{0x55, 1, 2, 3, 4}, 0},  // only at the start
        {{}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dev_uart_echo_length(c.chunk.data(), int(c.chunk.size()), frames, 2, 4), c.echo);
    EXPECT_EQ(dev_uart_echo_length(nullptr, 4, frames, 2, 4), 0);
}
