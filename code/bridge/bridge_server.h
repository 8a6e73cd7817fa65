#pragma once

#include <string>

#include "bridge_http.h"
#include "bridge_mqtt.h"

// The bridge: boxes on the frame port, each with a broker connection of its own (its will sets
// the box's online topic to 0 when the bridge ends), the HTTP side beside them.

struct bridge_settings_t {
    std::string box_address = "0.0.0.0";
    int box_port = 5678;
    http_settings_t http;
    mqtt_settings_t mqtt;
    std::string topic_prefix = "boxes";
    std::string discovery_prefix = "homeassistant";  // empty: no discovery messages
    std::string devices_file;
    std::string config_dir;            // DEVICE.json: the configuration answer
    size_t box_queue_max = 64 * 1024;  // bytes waiting for one box
    int login_failures_max = 5;        // per source address within a minute
    int drain_sec = 300;               // a gone box's broker queue is kept this long
    // A logged-in box whose broker link has been down this long is cut off, so that it stops
    // believing its messages reach the broker; until then they are queued (a broker restart).
    int broker_lost_sec = 30;
};

// Runs until SIGTERM or SIGINT: the exit status.
int bridge_run(const bridge_settings_t &s);
