#pragma once

#include <time.h>

#include <cstdint>

#include "shm_opt_area.h"

// Shared-memory exchange area with the web UI process (System V key 111).

// Identifier and attach address of the segment; -1 and null until creat_shm has run.
extern int shmid_intelligent;
extern void *shm_intelligent;
// The area as a record, for every user in boxd; null until creat_shm has run.
extern intelligent_conf_t *intelligent_conf;

// Opens the segment when boxd's user made and owns it and its size is right, else removes
// whatever holds the key and creates it afresh; owner and group access only, the group the web
// UI user's. Attaches it and clears it; ends the process with
// status 1 when it cannot be created, opened or attached.
int creat_shm(void);

// Control words used by the supervision loop; 0 while the area is not attached.
// The request read has acquire ordering, its clearing release ordering.
int32_t shm_request_load(void);
void shm_request_clear(void);
// The supervision loop's pause: at most `pause`, ended early by a client's shm_request_post.
// True when a request is posted at its end.
bool shm_request_pause(const timespec *pause);
int32_t shm_get_flags(void);
int32_t shm_set_flags(void);
