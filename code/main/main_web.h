#pragma once

// Web query and settings handlers, run by the supervision loop on the main thread while a
// request is posted in the exchange area. Their results carry no meaning.

// Copies the requested groups of settings and live state into the status half, records a
// login for 0x100, drains the pass-through receive slots for 0x8000; then
// page_at_uart_service follows bit 0x8000 and get_flags becomes 0.
int web_get_query_handler(int flags);
// Applies the settings half group by group in the fixed row order (each with its history
// line and set_result), then set_flags becomes 0.
int web_set_query_handler(int flags);
