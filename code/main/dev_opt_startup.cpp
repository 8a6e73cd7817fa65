/*
 * Copies the serial settings from the configuration into dev_uart, opens the ports with them, then
 * applies the network settings and power outputs. One table ties each row to its device path and
 * configuration fields, and loading, comparing and opening all go through it. The later settings
 * update compares the configuration with what the rows hold and reuses their descriptors, so
 * start-up must have run before it.
 */
#include "dev_opt_startup.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "conf_opt.h"
#include "dev_opt_clip_name.h"
#include "dev_opt_gpio.h"
#include "dev_opt_uart.h"
#include "fournet_opt.h"

namespace {

// Holds pointers into conf_setting rather than values, so each load or comparison sees the
// settings as they are at that moment.
struct uart_source_t {
    const char *path;
    const char *label;  // settings update line
    const int32_t *baud;
    const uint8_t *databit;
    const char *parity;
    const uint8_t *stopbit;
};

// Row order of dev_uart and where each row's settings come from.
const uart_source_t uart_sources[UART_ROWS] = {
    {UART_PATHS[0], "rs232", &conf_setting.rs232_baud, &conf_setting.rs232_databit,
     &conf_setting.rs232_parity, &conf_setting.rs232_stopbit},
    {UART_PATHS[1], "rs485", &conf_setting.rs485_baud, &conf_setting.rs485_databit,
     &conf_setting.rs485_parity, &conf_setting.rs485_stopbit},
    {UART_PATHS[2], "reclosing", &conf_setting.reclosing_baud, &conf_setting.reclosing_databit,
     &conf_setting.reclosing_parity, &conf_setting.reclosing_stopbit},
};

void uart_row_load(uart_port_t &row, const uart_source_t &src) {
    row.baud = *src.baud;
    row.databit = *src.databit;
    row.parity = static_cast<uint8_t>(*src.parity);
    row.stopbit = *src.stopbit;
}

// Parity gets the same cast as in uart_row_load; without it, a negative char would be stored as
// 255, say, and compared as -1, and the row would always seem changed.
bool uart_row_differs(const uart_port_t &row, const uart_source_t &src) {
    return row.baud != *src.baud || row.databit != *src.databit ||
           row.parity != static_cast<uint8_t>(*src.parity) || row.stopbit != *src.stopbit;
}

}  // namespace

int dev_opt_init(void) {
    // Has to come before the loop, since clearing the rows later would lose the open descriptors.
    memset(dev_uart, 0, sizeof dev_uart);
    dev_video_name_clear();

    // A port that fails to open leaves -1 in its row and the loop goes on, so the other ports, the
    // network and the outputs are still set up.
    for (int i = 0; i < UART_ROWS; i++) {
        uart_port_t &row = dev_uart[i];
        uart_row_load(row, uart_sources[i]);
        row.fd = dev_uart_open(uart_sources[i].path, row.baud, static_cast<uint8_t>(row.databit),
                               static_cast<uint8_t>(row.parity), static_cast<uint8_t>(row.stopbit));
    }

    fournet_eth0_apply();
    dev_opt_relay();
    return 0;
}

int dev_opt_setting_update(uint8_t mode) {
    if (mode != 1) return 0;
    // Row 2, the breaker port, keeps the settings it was opened with.
    for (int i : {UART_RS232, UART_RS485}) {
        uart_port_t &row = dev_uart[i];
        // Unchanged rows are skipped because configuring a port discards its unread input.
        if (!uart_row_differs(row, uart_sources[i])) continue;
        uart_row_load(row, uart_sources[i]);
        printf("dev : %s baud : %d databit : %d parity : %c stopbit : %d\r\n", uart_sources[i].label,
               row.baud, row.databit, row.parity, row.stopbit);
        dev_uart_config(row.fd, row.baud, static_cast<uint8_t>(row.databit), static_cast<uint8_t>(row.parity),
                        static_cast<uint8_t>(row.stopbit));
    }
    return 0;
}
