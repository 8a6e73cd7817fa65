#pragma once

// Tests of the settings and history files work on the fixed paths /cfg and /usr/history,
// so they run only inside a simulated box (ctest starts each test in one), where those are
// private. Every test starts from empty directories.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline bool core_in_box(void) {
    return std::getenv("SIMBOX_STATE") != nullptr;
}

class core_box_test : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!core_in_box()) GTEST_SKIP() << "needs the private /cfg and /usr/history of sim/simbox";
        for (const char *dir : {"/cfg", "/usr/history"}) {
            std::filesystem::create_directories(dir);
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                std::filesystem::remove_all(entry);
        }
    }

    static void write_file(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read_file(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static bool exists(const std::string &path) { return std::filesystem::exists(path); }
    // Permission bits of path (the link itself for a symbolic link); 0 when it is missing.
    static unsigned mode_of(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Runs body with the file creation mask mask, as a careless parent could leave it.
    template <class F>
    static void with_umask(mode_t mask, F body) {
        mode_t old = umask(mask);
        body();
        umask(old);
    }
};
