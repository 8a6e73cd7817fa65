#pragma once

// Scratch /sys tree for the local I/O tests: GPIO lines, ADC channel, carrier.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dev_opt_sysfs.h"

class sysfs_tree {
   public:
    sysfs_tree() {
        char tmpl[] = "/tmp/boxd-sysfs-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/sys/class/gpio");
        std::filesystem::create_directories(root_ + "/sys/bus/iio/devices/iio:device0");
        std::filesystem::create_directories(root_ + "/sys/class/net/eth0");
        std::filesystem::create_directories(root_ + "/sys/class/leds/system_status");
        dev_opt_sysfs_root = root_.c_str();
    }
    ~sysfs_tree() {
        dev_opt_sysfs_root = "";
        std::filesystem::remove_all(root_);
    }

    std::string path(const std::string &rel) const { return root_ + rel; }
    std::string gpio_file(int pin, const char *name) const {
        return path("/sys/class/gpio/gpio" + std::to_string(pin) + "/" + name);
    }
    // An exported line holding `level` (as the kernel shows it, with a newline).
    void line(int pin, int level) {
        std::filesystem::create_directories(path("/sys/class/gpio/gpio" + std::to_string(pin)));
        write(gpio_file(pin, "value"), std::to_string(level) + "\n");
        if (!std::filesystem::exists(gpio_file(pin, "direction"))) write(gpio_file(pin, "direction"), "");
    }
    std::string value(int pin) const { return read(gpio_file(pin, "value")); }
    std::string direction(int pin) const { return read(gpio_file(pin, "direction")); }

    static void write(const std::string &p, const std::string &text) {
        std::ofstream(p, std::ios::trunc) << text;
    }
    static std::string read(const std::string &p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

   private:
    std::string root_;
};

// Number of descriptors the process holds.
inline int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// Text of the history file (the box's private /usr/history).
inline std::string history_text() {
    return sysfs_tree::read("/usr/history/history");
}
inline void history_clear() {
    std::filesystem::remove("/usr/history/history");
}
