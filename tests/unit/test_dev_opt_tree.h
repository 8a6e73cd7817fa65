#pragma once

// The box's /sys as the local I/O tests see it: the real paths, served inside the test's box by
// the board simulator, which this helper drives through its control socket. Outside a box the
// paths would be the host's own: such tests skip (see sysfs_tree::in_box).

#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "dev_opt_gpio.h"

class sysfs_tree {
   public:
    using json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

    // Inside a simulated box (ctest starts every unit test in one); tests that touch the
    // board's files skip elsewhere.
    static bool in_box() { return std::getenv("SIMBOX_STATE") != nullptr; }
    static constexpr const char *NOT_IN_BOX = "needs the board simulator of sim/simbox";

    static std::string gpio_file(int pin, const char *name) {
        return "/sys/class/gpio/gpio" + std::to_string(pin) + "/" + name;
    }
    static constexpr const char *ADC_RAW = "/sys/bus/iio/devices/iio:device0/in_voltage9_raw";
    static constexpr const char *ADC_SCALE = "/sys/bus/iio/devices/iio:device0/in_voltage_scale";

    // An exported line holding `level`: an output of the board driven to it, an input reading it.
    void line(int pin, int level) const {
        write("/sys/class/gpio/export", std::to_string(pin));  // EBUSY when exported already
        if (board_output(pin)) {
            write(gpio_file(pin, "direction"), level ? "high" : "low");
            return;
        }
        write(gpio_file(pin, "direction"), "in");
        ctl(R"({"op":"gpio_set","pin":)" + std::to_string(pin) + R"(,"value":)" + std::to_string(level) +
            "}");
    }
    void unexport(int pin) const { ctl(R"({"op":"gpio_unexport","pin":)" + std::to_string(pin) + "}"); }
    // The value file's text ("1\n"), "" while the line is not exported.
    std::string value(int pin) const { return read(gpio_file(pin, "value")); }
    // "in" or "out", "" while the line is not exported.
    std::string direction(int pin) const {
        std::string d = read(gpio_file(pin, "direction"));
        return d.empty() ? d : d.substr(0, d.size() - 1);
    }
    bool exported(int pin) const { return field(gpio(pin).get(), "exported") != 0; }
    // Writes made to the line's direction file, failed ones included.
    long direction_writes(int pin) const {
        json g = gpio(pin);
        return field(cJSON_GetObjectItem(g.get(), "direction_file"), "writes");
    }
    long export_writes() const {
        return field(ctl(R"({"op":"stats","file":"/sys/class/gpio/export"})").get(), "writes");
    }

    // The light channel: raw count and scale text.
    void light(int raw, const char *scale) const {
        ctl(R"({"op":"light_set","raw":)" + std::to_string(raw) + R"(,"scale":")" + scale + "\"}");
    }
    // Opens, reads, writes or ioctls of `file` fail with `err` ("ENOENT") until cleared.
    void fault(const std::string &file, const char *on, const char *err) const {
        ctl(R"({"op":"fault","file":")" + file + R"(","on":")" + on + R"(","errno":")" + err + "\"}");
    }
    void fault_clear(const std::string &file) const { ctl(R"({"op":"fault_clear","file":")" + file + "\"}"); }

    // One request to the board simulator; a failed one fails the test.
    json ctl(const std::string &request) const {
        json none(nullptr, cJSON_Delete);
        if (!in_box()) {
            ADD_FAILURE() << "not in a simulated box";
            return none;
        }
        std::string sock = std::string(std::getenv("SIMBOX_STATE")) + "/boxsim.sock";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
        std::string line = request + "\n", reply;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buf[65536];
            ssize_t n;
            while (reply.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof(buf))) > 0)
                reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        json res(cJSON_Parse(reply.c_str()), cJSON_Delete);
        if (!cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "ok")))
            ADD_FAILURE() << "board simulator at " << sock << ": " << request << " -> " << reply;
        return res;
    }

    // Whole-file write and read; failures are left to the checks that follow.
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
    static bool board_output(int pin) {
        for (int out : {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1, GPIO_LAMP,
                        GPIO_FAN, GPIO_GPS, GPIO_SPARE})
            if (pin == out) return true;
        return false;
    }
    json gpio(int pin) const { return ctl(R"({"op":"gpio_get","pin":)" + std::to_string(pin) + "}"); }
    static long field(const cJSON *o, const char *name) {
        const cJSON *f = cJSON_GetObjectItem(o, name);
        return cJSON_IsNumber(f) ? static_cast<long>(f->valuedouble) : cJSON_IsTrue(f) ? 1 : 0;
    }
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
