#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

// Runs boxsim (the real binary, daemonised as the runner starts it) on a mount point
// inside a private mount namespace of the test process, so that nothing shows on the host.
class BoxsimTest : public ::testing::Test {
   public:
    using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

   protected:
    void TearDown() override { stop(); }

    void start(bool key_input = false);
    void stop();

    std::string path(const std::string &rel) const { return mount_ + "/" + rel; }
    // Whole-file read through open/read/close; the errno on failure.
    int read_file(const std::string &rel, std::string &out) const;
    std::string read_file(const std::string &rel) const;
    int write_file(const std::string &rel, const std::string &text) const;

    // One control request; fails the test when the answer is not ok (unless `expect_ok` is false).
    Json ctl(const std::string &request, bool expect_ok = true);
    static double num(const cJSON *o, const char *name);
    static std::string str(const cJSON *o, const char *name);

    std::string dir_, mount_, sock_;
    int pid_ = -1;
};

double mono_seconds();
