#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

// One serial port row; the field order is fixed (start-up and the settings update
// fill and compare the rows field by field).
struct uart_port_t {
    int32_t fd;  // -1 when opening failed, 0 before start-up
    int32_t baud;
    int32_t databit;
    int32_t stopbit;
    int32_t parity;  // 'N', 'E' or 'O', either case
};

// Rows of dev_uart.
constexpr int UART_RS232 = 0;      // /dev/ttymxc5
constexpr int UART_RS485 = 1;      // /dev/ttymxc3, extension board and pass-through
constexpr int UART_RECLOSING = 2;  // /dev/ttymxc1, breaker
constexpr int UART_ROWS = 3;

extern uart_port_t dev_uart[UART_ROWS];
// The terminal device of each row.
constexpr const char *UART_PATHS[UART_ROWS] = {"/dev/ttymxc5", "/dev/ttymxc3", "/dev/ttymxc1"};

constexpr int UART_RECV_SIZE = 1024;

// Opens path read-write and applies the line settings; returns the descriptor or -1.
int dev_uart_open(const char *path, int32_t baud, uint8_t databit, uint8_t parity, uint8_t stopbit);
// The attributes dev_uart_config applies: raw, receiver on, modem lines ignored, reads return
// at once (VMIN 0, VTIME 0); unknown speeds give 115200, unknown sizes 8 bits, unknown parity none.
termios dev_uart_termios(int32_t baud, uint8_t databit, uint8_t parity, uint8_t stopbit);
// Applies dev_uart_termios to an open terminal, discarding unread input. Returns 0, or -1.
int dev_uart_config(int fd, int32_t baud, uint8_t databit, uint8_t parity, uint8_t stopbit);
// One read of at most size - 1 bytes; buf[count] is set to 0 so the buffer always ends as text.
// Returns the count (0 when nothing was waiting), or -1.
int dev_uart_recv(int fd, char *buf, int size);
// Like dev_uart_recv, but once bytes arrived keeps reading until the line has been quiet for
// gap_ms, so that a frame sent in pieces is returned whole. Returns the count, or -1.
int dev_uart_recv_frame(int fd, char *buf, int size, int gap_ms);
// The quiet time that ends a frame at a line speed: 20 ms, or four characters where those take
// longer (below 2400 bit/s), so that a slow line is not cut between two characters.
int dev_uart_frame_gap_ms(int32_t baud);
// An RS485 transceiver that hears its own line gives the box's request back ahead of the reply:
// the number of bytes at the start of buf that are copies of the frames (each frame_len bytes).
int dev_uart_echo_length(const uint8_t *buf, int len, const uint8_t *const *frames, int count, int frame_len);

// The RS485 mode the port's driver holds (direction control), as one line of text (cut to
// fit): "rs485 : ..." with its flags and delays, or what the driver answered instead.
void dev_uart_rs485_describe(int fd, char *out, size_t size);
