#pragma once

// The settings rows of the settings page, one per settings group of the area: the fields a
// technician fills in, how each is checked (here and, from the same description, on the page),
// where it goes in the area, and the query group that shows what the box holds.

#include "web_http.h"

// {"rows": [{name, title, help, files, fields: [{name, label, kind, min, max, choices, value}]}]}
// with the values the box holds now (secrets blank).
void rows_get(const web_request_t &req, web_reply_t &rep);
// {"row": NAME, "values": {field: text}}: checks every field, writes the row into the area,
// applies and saves it, and answers boxd's result with the values it holds afterwards.
void rows_apply(const web_request_t &req, web_reply_t &rep);
