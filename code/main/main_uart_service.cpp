/*
 * Connects the serial ports with the web side through the shared block intelligent_conf. Settings
 * go from there into conf_setting, hex text to send is turned into bytes and written to the
 * selected port, and received messages go back as hex text. Sending relies on
 * conf_setting.uart_select, which the settings handler stores.
 */
#include "main_uart_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "conf_opt.h"
#include "dev_opt_ext.h"
#include "dev_opt_startup.h"
#include "dev_opt_uart.h"
#include "history_opt.h"
#include "shm_opt.h"

namespace {

constexpr int UART_TX_BUF = 254;
constexpr size_t HEX_ITEM = 5;  // "0x%02x "

int hex_digit(char c) {
    // 'A' is 0x41, so subtracting 0x37 gives 10; '7' is 0x37, so subtracting 0x30 gives 7. Letters
    // have to be upper case.
    return (c >= 'A' && c <= 'F') ? c - 0x37 : c - 0x30;
}

}  // namespace

// Two characters make one byte, and a lone last one counts as a whole byte: "1F7" gives 0x1F and
// 0x07 and returns 2. Conversion stops when out is full.
int HexStrToHexArray(uint8_t *out, size_t size, const char *text) {
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n < size; p += 2) {
        int value = p[1] == '\0' ? hex_digit(p[0]) : hex_digit(p[0]) * 16 + hex_digit(p[1]);
        out[n++] = static_cast<uint8_t>(value);
        // Stepping on by two from a lone last character would jump over the terminator.
        if (p[1] == '\0') break;
    }
    return static_cast<int>(n);
}

// Appends to the text already in out, which must therefore be terminated, and returns how many
// bytes were converted.
int data_to_hex(char *out, size_t size, const uint8_t *data, int len) {
    size_t used = strnlen(out, size);
    int i = 0;
    // The strict comparison leaves room for the terminator: 16 bytes hold three items (15
    // characters), not four.
    for (; i < len && used + HEX_ITEM < size; i++) {
        snprintf(out + used, size - used, "0x%02x ", data[i]);
        used += HEX_ITEM;
    }
    return i;
}

int uart_set_handle(void) {
    const intelligent_conf_t &a = *intelligent_conf;
    const char *text;
    if (a.set_uart_select == 1) {
        conf_setting.uart_select = 1;
        conf_setting.rs232_baud = a.set_uart_baud;
        conf_setting.rs232_databit = a.set_uart_databit;
        conf_setting.rs232_stopbit = a.set_uart_stopbit;
        conf_setting.rs232_parity = a.set_uart_parity;
        text = "start rs232 device";
    } else {
        conf_setting.uart_select = 0;
        conf_setting.rs485_baud = a.set_uart_baud;
        conf_setting.rs485_databit = a.set_uart_databit;
        conf_setting.rs485_stopbit = a.set_uart_stopbit;
        conf_setting.rs485_parity = a.set_uart_parity;
        text = "start rs485 device";
    }
    // Comes after the assignments, so that the new values are already in conf_setting.
    dev_opt_setting_update(1);
    return history_opt_update(HISTORY_TEXT, 0, text);
}

int uart_send_msg(void) {
    const bool rs232 = conf_setting.uart_select == 1;
    const int fd = dev_uart[rs232 ? UART_RS232 : UART_RS485].fd;
    const char *label = rs232 ? "write rs232 device data " : "write rs485 device data ";

    // The web side may fill the field to its end: read it as a bounded text.
    char text[SHM_UART_TX + 1] = {};
    memcpy(text, intelligent_conf->set_uart_tx, SHM_UART_TX);
    uint8_t buf[UART_TX_BUF] = {};
    int n = HexStrToHexArray(buf, sizeof buf, text);

    printf("SEND[%03d]: ", n);
    for (int i = 0; i < n; i++) printf("0x%02x ", buf[i]);
    printf("\n");
    ssize_t w = write(fd, buf, static_cast<size_t>(n));

    return history_opt_textf("%s%s", label, w < 0 ? "failed!" : "success!");
}

void update_uart_dev_msg(void) {
    for (int i = 0; i < UART_MSG_SLOTS; i++) {
        if (!uart_msg_slot_full(i)) continue;
        uint8_t *slot = uart_msg[i];
        shm_uart_rx_t &rx = intelligent_conf->uart_rx[i];
        // Also empties rx.hex, to which data_to_hex would otherwise append.
        memset(&rx, 0, sizeof rx);
        // The stored count is limited to the slot's data area, which bounds both the conversion
        // and the move below.
        const int count = std::min<int>(slot[UART_MSG_COUNT], UART_MSG_DATA_SIZE);
        const int shown = data_to_hex(rx.hex, sizeof rx.hex, slot + UART_MSG_DATA, count);
        printf("recv hex %d byte :%s\r\n", shown, rx.hex);
        rx.fresh = 1;
        if (shown < count) {
            // The rest stays in the slot (still flagged) for the next query. The reader
            // stores only into free slots, except slot 9 when all others are taken.
            memmove(slot + UART_MSG_DATA, slot + UART_MSG_DATA + shown, static_cast<size_t>(count - shown));
            memset(slot + UART_MSG_DATA + (count - shown), 0,
                   static_cast<size_t>(UART_MSG_DATA_SIZE - (count - shown)));
            // If 50 of 80 bytes fitted, the slot now holds the other 30 at its start and its count
            // says 30.
            slot[UART_MSG_COUNT] = static_cast<uint8_t>(count - shown);
        } else {
            uart_msg_slot_release(i);
        }
    }
}
