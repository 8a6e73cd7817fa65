#pragma once

// The event history that boxd writes, read only: /usr/history/history and the generation before
// it, history1. The page shows the lines newest first; both files download as they are.

#include "web_http.h"

void history_view(const web_request_t &req, web_reply_t &rep);
void history_download(const web_request_t &req, web_reply_t &rep);
