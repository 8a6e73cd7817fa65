// What Home Assistant and an operator see of a box: the log lines, the discovery messages, the
// breaker's measured voltage, the names and areas of the devices file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "bridge_ops.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(BridgeLog, EachLineStartsWithItsUtcTime) {
    char path[] = "/tmp/bridge-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
    const time_t before = time(nullptr);
    log_event("info", "login", {{"device", "00-00-00-00-00-01"}, {"source", "192.168.1.10"}});
    log_event("warn", "login_refused", {{"reason", "unknown device"}});
    const time_t after = time(nullptr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    const std::string text = slurp(path);
    unlink(path);
    const std::regex line(
        R"(ts=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z level=(\w+) event=(\w+)( [a-z_]+=("[^"]*"|\S+))*)");
    std::istringstream lines(text);
    std::string l;
    int n = 0;
    while (std::getline(lines, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        tm t{};
        ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &t), nullptr);
        const time_t at = timegm(&t);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
        n++;
    }
    EXPECT_EQ(n, 2);
    EXPECT_NE(text.find(" level=warn event=login_refused reason=\"unknown device\"\n"), std::string::npos)
        << text;
}

}  // namespace
