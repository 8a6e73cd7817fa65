#pragma once

// The serial pass-through page: the port and its line settings, hex text sent, and the chunks
// boxd hands over in the receive slots. While a page is open (it asks at least every few
// seconds) every query boxweb posts carries the receive group, which keeps boxd's reception on,
// and the fresh slots are collected into a short list of chunks that the pages read from.

#include <cstdint>

#include "shm_opt_area.h"
#include "web_http.h"

// True while a serial page has asked recently.
bool serial_active(double now);
// Takes the fresh receive slots of the area into the list (marks them read).
void serial_collect(intelligent_conf_t *area, double now);

void serial_get(const web_request_t &req, web_reply_t &rep);
void serial_port(const web_request_t &req, web_reply_t &rep);
void serial_send(const web_request_t &req, web_reply_t &rep);
