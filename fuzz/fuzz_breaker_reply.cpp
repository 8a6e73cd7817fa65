// What the breaker port delivers: replies read by the breaker reader, then the monitor's
// breaker step (totals) and the readers of the breaker block.
#include <cstddef>
#include <cstdint>

#include "dev_opt_breaker.h"
#include "dev_opt_uart.h"
#include "main_web.h"
#include "shm_opt_area.h"
#include "socket_opt_frame.h"
#include "socket_opt_status.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    fuzz_stream s(data, size);
    if (s.box < 0) return 0;
    dev_uart[UART_RECLOSING].fd = s.box;
    while (dev_reclosing_read_once() > 0) {
    }
    dev_reclosing_poll_step();
    dev_uart[UART_RECLOSING].fd = -1;
    char list[CLOUD_TEXT_PAYLOAD];
    status_report_items(0x8000, list, sizeof list);
    web_get_query_handler(static_cast<int>(WEB_GET_BREAKER));
    return 0;
}
