/*
 * Opens serial terminals, puts them into raw mode and reads them without blocking. Opening applies
 * the attributes built by dev_uart_termios, and the receive functions depend on them: a read
 * returns at once with whatever is waiting, and whole frames are put together from such reads by
 * waiting for the line to fall quiet. The functions work on the descriptor they are given and do
 * not touch dev_uart, which callers fill and keep.
 */
#include "dev_opt_uart.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

uart_port_t dev_uart[UART_ROWS];

namespace {

constexpr int UART_FRAME_GAP_MS = 20;
constexpr int UART_GAP_CHARS = 4;
constexpr int UART_CHAR_BITS = 10;  // start, 8 data, stop; longer frames are covered by the margin

struct uart_speed_t {
    int32_t baud;
    speed_t speed;
};

constexpr uart_speed_t uart_speeds[] = {
    {0, B0},         {50, B50},       {75, B75},         {110, B110},       {134, B134},
    {150, B150},     {200, B200},     {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// 0 hangs up; a number not in the table selects 115200.
speed_t uart_speed(int32_t baud) {
    for (const auto &s : uart_speeds)
        if (s.baud == baud) return s.speed;
    return B115200;
}

tcflag_t uart_csize(uint8_t databit) {
    switch (databit) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

}  // namespace

int dev_uart_open(const char *path, int32_t baud, uint8_t databit, uint8_t parity, uint8_t stopbit) {
    // O_NOCTTY: a serial port must never become the daemon's controlling terminal, or a
    // hang-up on it would deliver SIGHUP to the daemon.
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Kept aside because printf and fflush may change errno before perror reports the cause.
        int err = errno;
        printf("-------------->open %s error!!!\r\n", path);
        fflush(stdout);
        errno = err;
        perror("open");
        return -1;
    }
    printf("dev : %s baud : %d databit : %d parity : %c stopbit : %d\r\n", path, baud, databit, parity,
           stopbit);
    dev_uart_config(fd, baud, databit, parity, stopbit);
    // Direction control of an RS485 transceiver comes from the driver (device tree); boxd
    // only shows what the driver holds.
    char rs485[128];
    dev_uart_rs485_describe(fd, rs485, sizeof rs485);
    printf("dev : %s %s\r\n", path, rs485);
    return fd;
}

termios dev_uart_termios(int32_t baud, uint8_t databit, uint8_t parity, uint8_t stopbit) {
    // Raw: no input, output or local processing; receiver on, modem lines ignored.
    termios t{};
    t.c_cflag = CLOCAL | CREAD | uart_csize(databit);
    // INPCK without IGNPAR or PARMRK makes a byte with a parity error arrive as 0 instead of
    // vanishing, so the byte count still holds.
    switch (parity) {
        case 'E':
        case 'e':
            t.c_cflag |= PARENB;
            t.c_iflag |= INPCK | ISTRIP;
            break;
        case 'O':
        case 'o':
            t.c_cflag |= PARENB | PARODD;
            t.c_iflag |= INPCK | ISTRIP;
            break;
        default:
            break;
    }
    if (stopbit == 2) t.c_cflag |= CSTOPB;

    speed_t speed = uart_speed(baud);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);

    // With both at 0, read returns 0 when nothing is waiting. A VMIN of 1 would make
    // dev_uart_recv_frame hang in the read that is meant to detect the quiet line.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return t;
}

int dev_uart_config(int fd, int32_t baud, uint8_t databit, uint8_t parity, uint8_t stopbit) {
    termios cur{};
    // The current attributes are not a base for the new ones; the call only checks that fd is a
    // usable terminal before any input is dropped.
    if (tcgetattr(fd, &cur) != 0) {
        perror("set_port/tcgetattr");
        return -1;
    }

    termios t = dev_uart_termios(baud, databit, parity, stopbit);
    // Bytes received under the old settings are dropped before the switch. TCSANOW then switches
    // without waiting for output still queued.
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        perror("set_port/tcsetattr");
        return -1;
    }
    return 0;
}

int dev_uart_recv(int fd, char *buf, int size) {
    if (buf == nullptr || size < 1) return -1;
    // One byte is kept back for the terminator. On a failed read the buffer is not terminated, so
    // callers must check for -1 before using it as text.
    ssize_t n = read(fd, buf, static_cast<size_t>(size - 1));
    if (n < 0) return -1;
    buf[n] = 0;
    return static_cast<int>(n);
}

int dev_uart_frame_gap_ms(int32_t baud) {
    if (baud <= 0) return UART_FRAME_GAP_MS;
    // Rounds up to whole milliseconds: 1200 baud gives 41199 / 1200 = 34 ms, while 9600 gives 5 ms
    // and so falls back to the 20 ms minimum. The check above keeps a zero speed out of the
    // division.
    int chars_ms = (UART_GAP_CHARS * UART_CHAR_BITS * 1000 + baud - 1) / baud;
    return chars_ms > UART_FRAME_GAP_MS ? chars_ms : UART_FRAME_GAP_MS;
}

// After each match the search starts again with the first frame at the new offset, so copies may
// come in any order or repeat. With 8-byte frames A and B, a buffer of A, B and 5 reply bytes
// gives 16. A copy cut short at the end is not counted. frame_len must be positive, as a zero
// length would match forever without advancing.
int dev_uart_echo_length(const uint8_t *buf, int len, const uint8_t *const *frames, int count,
                         int frame_len) {
    int at = 0;
    for (bool found = true; found && buf != nullptr;) {
        found = false;
        for (int i = 0; i < count && !found; i++) {
            if (len - at >= frame_len && memcmp(buf + at, frames[i], static_cast<size_t>(frame_len)) == 0) {
                at += frame_len;
                found = true;
            }
        }
    }
    return at;
}

void dev_uart_rs485_describe(int fd, char *out, size_t size) {
    serial_rs485 rs{};
    if (ioctl(fd, TIOCGRS485, &rs) != 0) {
        // ENOTTY is the usual answer of a driver without RS485 support, so it gets its own
        // wording; the copy keeps errno from changing before both uses.
        int err = errno;
        snprintf(out, size, "rs485 : %s (%s)", err == ENOTTY ? "not supported by the driver" : "not readable",
                 strerror(err));
        return;
    }
    if (!(rs.flags & SER_RS485_ENABLED)) {
        snprintf(out, size, "rs485 : off");
        return;
    }
    snprintf(out, size, "rs485 : on, rts %s on send, %s after send, delay %u ms before and %u ms after, %s",
             rs.flags & SER_RS485_RTS_ON_SEND ? "high" : "low",
             rs.flags & SER_RS485_RTS_AFTER_SEND ? "high" : "low", rs.delay_rts_before_send,
             rs.delay_rts_after_send,
             rs.flags & SER_RS485_RX_DURING_TX ? "receives while sending" : "deaf while sending");
}

// Each later piece is written over the previous terminator, and passing size - n keeps room for a
// new one. Pieces of 8 and 5 bytes followed by silence return 13 after two gaps. Silence, an error
// or a full buffer ends the frame, and an error after the first piece still returns what was
// gathered. Even a frame that arrives whole costs one gap, unless it fills the buffer.
int dev_uart_recv_frame(int fd, char *buf, int size, int gap_ms) {
    int n = dev_uart_recv(fd, buf, size);
    while (n > 0 && n < size - 1) {
        usleep(static_cast<useconds_t>(gap_ms) * 1000);
        int more = dev_uart_recv(fd, buf + n, size - n);
        if (more <= 0) break;
        n += more;
    }
    return n;
}
