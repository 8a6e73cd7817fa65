// The boxes of one boxload worker: each speaks the box's side of the cloud link (login, reports,
// keep-alives, power records, door alarms, command replies), reads frames as the box reads them
// and waits the box's pause before each new attempt. One epoll loop serves all of them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boxload_shared.h"

struct boxload_opts_t {
    sockaddr_in target{};
    int boxes = 10;
    double rate = 100;  // first attempts per second, over the whole fleet
    double duration = 30;
    std::string base = "02-00-00-00";  // device groups before the box's number
    int first = 1;                     // number of the first box
    std::string user = "rivozedo";
    std::string version = "1.1.1.1";
    std::string common_password;         // every box's, or
    std::vector<std::string> passwords;  // one per box (from DEVICE PASSWORD lines)
    std::vector<in_addr> sources;        // local addresses to connect from, in turn
    int procs = 0;                       // 0: as many as the descriptor limit asks
    double door_rate = 0;                // door events per second, over the fleet
    double report_every = 60;            // mean seconds between a box's own status reports
    double pause_scale = 1;              // the retry pause times this
    bool accept_empty = false;           // read a 0-byte payload as complete (as boxd does)
    bool power_records = true;           // the 145 to 147 records every 10 s
    double interval = 5;                 // seconds between summary lines
    int http_port = 0;                   // the configuration fetch after each login (0: none)
    std::string mqtt_host;               // empty: no latency
    int mqtt_port = 1883;
    std::string prefix = "boxes";
    std::string json;  // also write the summary here
};

// Device number of box k (0-based) and back (-1 when the text is no box of this run).
std::string box_device(const boxload_opts_t &o, int k);
int box_index(const boxload_opts_t &o, const std::string &device);

// Runs boxes k with k % procs == w until the area's stop flag; returns the exit status.
int box_worker_run(const boxload_opts_t &o, int w, int procs, shared_area_t *area);
