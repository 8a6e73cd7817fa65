#pragma once

#include <cstddef>
#include <cstdint>

// Camera table: up to eight IP cameras on the PoE switch. Its bytes are also the format of
// /cfg/ipc_config (native little-endian order, padding included).
struct server_set_ipc_info_t {
    char devicesn[32];
    char deviceesn[32];
    char pdip[32];
    uint16_t port;  // PoE switch port feeding the camera
    char manufacturer[32];
    char model[32];
    int32_t pdtype;
    char trigger[32];
    int32_t traffic;  // the switch's byte figure times 8, from the switch link
    int32_t mintraffic;
    int32_t maxtraffic;
    uint16_t startDetection;
    uint16_t resetPoe;
    uint16_t delaySec;
};

static_assert(sizeof(server_set_ipc_info_t) == 220);
static_assert(offsetof(server_set_ipc_info_t, port) == 96);
static_assert(offsetof(server_set_ipc_info_t, manufacturer) == 98);
static_assert(offsetof(server_set_ipc_info_t, pdtype) == 164);
static_assert(offsetof(server_set_ipc_info_t, trigger) == 168);
static_assert(offsetof(server_set_ipc_info_t, traffic) == 200);
static_assert(offsetof(server_set_ipc_info_t, startDetection) == 212);
static_assert(offsetof(server_set_ipc_info_t, delaySec) == 216);

constexpr int IPC_INFO_COUNT = 8;
constexpr const char *IPC_CONFIG_PATH = "/cfg/ipc_config";

// Written by the camera list command (records), the switch link (traffic) and read by the
// web page. Use the functions below from threads other than start-up: they take the
// table's own lock (innermost), so no reader sees a record half replaced.
extern server_set_ipc_info_t server_set_ipc_info[IPC_INFO_COUNT];

// Clears the table and loads it from its file when that exists. Start-up only.
int ipc_info_init(void);
// mode 0 reads up to the table's size from /cfg/ipc_config verbatim ("open ipc_config
// failed!\r" when it cannot be opened); other modes do nothing. 0, or -1.
int ipc_conf_setting_update(int mode);

// Replaces record i (0..7) with rec, keeping the record's traffic. 0, or -1 for a bad i.
int ipc_info_replace(int i, const server_set_ipc_info_t *rec);
// Stores traffic in every record whose port is port.
void ipc_info_set_traffic(uint16_t port, int32_t traffic);
// Copy of record i (0..7); 0, or -1 for a bad i (out zeroed).
int ipc_info_get(int i, server_set_ipc_info_t *out);
