#pragma once

#include <cstdint>

// Shared-memory exchange area with the web UI process (System V key 111).
struct intelligent_conf_t;

// Attach address of the area; null until creat_shm has run.
extern intelligent_conf_t *intelligent_conf;

// Creates or opens the segment, attaches it and clears it; ends the process on failure.
int creat_shm(void);

// Control words used by the supervision loop; 0 while the area is not attached.
// The request read has acquire ordering, its clearing release ordering.
int32_t shm_request_load(void);
void shm_request_clear(void);
int32_t shm_get_flags(void);
int32_t shm_set_flags(void);
