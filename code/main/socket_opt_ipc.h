#pragma once

// Camera table and its file /cfg/ipc_config.

// Clears the table and loads it from its file when that exists.
int ipc_info_init(void);
