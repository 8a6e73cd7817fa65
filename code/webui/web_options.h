#pragma once

// The settings of boxweb, all given on its command line (the service takes them from
// /etc/default/boxweb).

#include <string>
#include <vector>

struct web_options_t {
    std::string listen = "eth0";                // an interface name or an IPv4 address
    int port = 443;                             // HTTPS
    int redirect_port = 80;                     // plain HTTP that only sends browsers to HTTPS; 0: none
    std::string state_dir = "/var/lib/boxweb";  // the TLS key and certificate
    bool fingerprint = false;                   // print the certificate's fingerprint and end
    std::vector<std::string> host_names;
    double area_timeout_s = 5.0;
    double session_idle_min = 15.0;
    unsigned connections = 16;
    std::string reboot_flag = "/run/boxweb/reboot";
};

// Parses argv into opts. Returns -1 to go on, else the exit status (after --help, or a usage
// error printed on standard error).
int options_parse(int argc, char **argv, web_options_t &opts);
