// A box's sockets: a non-blocking TCP connect from the box's own source address (its frame link
// and its configuration fetch come from the same address, as from one box).
#pragma once

#include <cstdint>
#include <string>

#include "boxload_box.h"

// A socket connecting to the target's address at port, from box k's source; the descriptor, or
// -1 with errno set (a failed connect's error, or that of socket or bind with *bind_failed).
int box_connect(const boxload_opts_t &o, int k, uint16_t port, bool *bind_failed);

// The box's configuration request for its device.
std::string box_config_request(const boxload_opts_t &o, const std::string &device);
