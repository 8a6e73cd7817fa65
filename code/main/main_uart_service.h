#pragma once

#include <cstddef>
#include <cstdint>

// Serial pass-through service of the web serial page: port settings, sending hex text and
// handing received chunks to the web UI, all through the exchange area (main thread only).

// Stores set_uart_select and the line settings in conf_setting (1 = RS232, else RS485),
// re-applies them to the open ports and records "start rs232 device" / "start rs485 device".
// Returns the history result.
int uart_set_handle(void);
// Converts set_uart_tx and writes the bytes to the selected port with one write; prints the
// SEND line and records the outcome. Returns the history result.
int uart_send_msg(void);
// Moves every filled receive slot of uart_msg into its uart_rx slot as "0x%02x " text with
// fresh = 1. A slot holding more than the 50 bytes a text can show keeps the rest, which the
// next query delivers.
void update_uart_dev_msg(void);

// Hex text, two characters per byte, into out: 'A'..'F' count 10..15, every other
// character its code minus '0' (so lower-case letters are no hex digits); a lone last digit
// is a byte of its own value. Stops at the text's NUL or when out is full. The byte count.
int HexStrToHexArray(uint8_t *out, size_t size, const char *text);
// Appends len bytes to the text out (size bytes, NUL-terminated) as "0x%02x " items, as many
// as fit whole. The number of bytes appended.
int data_to_hex(char *out, size_t size, const uint8_t *data, int len);
