#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge_creds.h"

// Home Assistant MQTT discovery: the retained config messages that make a box's sensors, binary
// sensors and switchable outputs appear by themselves.

struct discovery_msg_t {
    std::string topic, payload;
};
// The messages of one box: topic under discovery_prefix, payload JSON pointing at the box's
// state, online and command topics under topic_prefix; the device named and placed as its
// label says ("Box DEVICE" without a name).
std::vector<discovery_msg_t> discovery_messages(const std::string &discovery_prefix,
                                                const std::string &topic_prefix, const std::string &device,
                                                const std::string &version, const device_label_t &label = {});
