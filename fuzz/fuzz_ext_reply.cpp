// What the RS485 port delivers with an extension board fitted: chunks read by the serial
// reader (board replies decoded, every chunk kept for the pass-through page), then the
// power records and the pass-through slots as their readers take them.
#include <cstddef>
#include <cstdint>

#include "conf_opt.h"
#include "dev_opt_ext.h"
#include "dev_opt_uart.h"
#include "main_web.h"
#include "shm_opt_area.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    fuzz_stream s(data, size);
    if (s.box < 0) return 0;
    conf_setting.ext_dc12_en = 1;
    dev_uart[UART_RS485].fd = s.box;
    while (rs485_rs232_read_once() > 0) {
    }
    dev_uart[UART_RS485].fd = -1;
    power_info_t copy;
    dev_ext_power_info_copy(&dc_info, &copy);
    dev_ext_power_info_copy(&ac220_info, &copy);
    web_get_query_handler(static_cast<int>(WEB_GET_UART_RX));
    return 0;
}
