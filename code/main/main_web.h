#pragma once

// Web query and settings handlers, run by the supervision loop.
int web_get_query_handler(int flags);
int web_set_query_handler(int flags);
