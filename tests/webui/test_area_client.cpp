// The client side of the exchange area: the request handshake and its bounds on an area in
// memory (a thread plays boxd), and which segments the client attaches (in the box's own IPC
// namespace).

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "area_client.h"

namespace {

constexpr double BOUND_S = 0.3;
// Generous for a loaded machine or a sanitizer build: the bound is what is checked.
constexpr double LATE_S = 3.0;

double now_s(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::unique_ptr<intelligent_conf_t> fresh_area(void) {
    auto a = std::make_unique<intelligent_conf_t>();
    memset(a.get(), 0, sizeof *a);
    return a;
}

TEST(area_request, NeverTakenOverEndsWithAClearErrorAfterTheBound) {
    auto a = fresh_area();
    std::string why;
    const double t0 = now_s();
    EXPECT_EQ(area_post(a.get(), WEB_GET_THRESHOLDS, WEB_SET_SAVE, BOUND_S, why), area_status::no_answer);
    const double took = now_s() - t0;
    EXPECT_GE(took, BOUND_S);
    EXPECT_LT(took, BOUND_S + LATE_S);
    EXPECT_EQ(why, "boxd did not take the request within 0.3s (request reads 1)");
    // Posted as boxd expects it: the masks and the request word.
    EXPECT_EQ(a->get_flags, static_cast<int32_t>(WEB_GET_THRESHOLDS));
    EXPECT_EQ(a->set_flags, static_cast<int32_t>(WEB_SET_SAVE));
    EXPECT_EQ(shm_request_read(a.get()), 1);
}

// Another client's request (or a value boxd never acts on) is not overwritten: the client
// waits for the word to read 0, and gives up after the bound without touching the masks.
TEST(area_request, APendingRequestIsWaitedForAndLeftAlone) {
    for (int32_t pending : {1, 2}) {
        auto a = fresh_area();
        shm_request_write(a.get(), pending);
        a->get_flags = 0x7;
        std::string why;
        const double t0 = now_s();
        EXPECT_EQ(area_post(a.get(), WEB_GET_CLIMATE, 0, BOUND_S, why), area_status::pending);
        EXPECT_GE(now_s() - t0, BOUND_S);
        EXPECT_EQ(why, "another request is posted (request reads " + std::to_string(pending) + ") for 0.3s");
        EXPECT_EQ(a->get_flags, 0x7);
        EXPECT_EQ(shm_request_read(a.get()), pending);
    }
}

// boxd's side: it takes the request over when the word reads 1 (acquire), finds the fields
// written before it, answers, and hands back with 0 (release); the client then sees the
// answer. Under TSan this is the ordering check.
TEST(area_request, ServedRequestsCarryTheirFieldsBothWays) {
    auto a = fresh_area();
    intelligent_conf_t *area = a.get();
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread boxd([&] {
        while (!stop.load()) {
            if (shm_request_read(area) != 1) {
                std::this_thread::yield();
                continue;
            }
            if (area->get_flags & static_cast<int32_t>(WEB_GET_THRESHOLDS))
                area->temperature_h = area->set_temperature_h + 1;
            area->get_flags = 0;
            area->set_flags = 0;
            served++;
            shm_request_write(area, 0);
        }
    });
    for (int i = 0; i < 200; i++) {
        std::string why;
        area->set_temperature_h = i;
        ASSERT_EQ(area_post(area, WEB_GET_THRESHOLDS, WEB_SET_THRESHOLDS, LATE_S, why), area_status::ok)
            << why;
        EXPECT_EQ(area->temperature_h, i + 1);
    }
    // A request that boxd takes a while over is waited for, not given up early.
    stop = true;
    boxd.join();
    EXPECT_EQ(served.load(), 200);
    std::thread slow([&] {
        while (shm_request_read(area) != 1) std::this_thread::yield();
        usleep(100'000);
        shm_request_write(area, 0);
    });
    std::string why;
    EXPECT_EQ(area_post(area, WEB_GET_CLIMATE, 0, LATE_S, why), area_status::ok);
    slow.join();
}

class area_attach_test : public ::testing::Test {
   protected:
    void SetUp() override {
        if (getenv("SIMBOX_STATE") == nullptr)
            GTEST_SKIP() << "needs the box's own IPC namespace (sim/simbox)";
        remove_segment();
    }
    void TearDown() override {
        area_detach(client);
        remove_segment();
    }
    static void remove_segment() {
        const int id = shmget(SHM_KEY, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    static int make_segment(size_t size, int mode) {
        return shmget(SHM_KEY, size, mode | IPC_CREAT | IPC_EXCL);
    }
    area_client_t client;
};

TEST_F(area_attach_test, OnlyASegmentBoxdCanHaveMadeIsAttached) {
    std::string why;
    EXPECT_EQ(area_attach(client, why), area_status::absent);
    EXPECT_EQ(why, "no exchange area (key 111): boxd is not running");

    const struct {
        size_t size;
        int mode;
        area_status want;
        const char *why;
    } cases[] = {
        {SHM_SIZE, 0660, area_status::ok, ""},
        {SHM_SIZE, 0600, area_status::ok, ""},
        {SHM_SIZE, 0666, area_status::refused, "mode 666"},
        {SHM_SIZE, 0604, area_status::refused, "mode 604"},
        {SHM_SIZE + 8, 0660, area_status::refused, "4688 bytes"},
    };
    for (const auto &c : cases) {
        remove_segment();
        ASSERT_GE(make_segment(c.size, c.mode), 0);
        why.clear();
        EXPECT_EQ(area_attach(client, why), c.want) << c.why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(client.area != nullptr, c.want == area_status::ok) << c.why;
        area_detach(client);
    }
}

// boxd may remove a segment and make its own afresh: the client notices and attaches again.
TEST_F(area_attach_test, ASegmentMadeAfreshIsNoticed) {
    ASSERT_GE(make_segment(SHM_SIZE, 0660), 0);
    std::string why;
    ASSERT_EQ(area_attach(client, why), area_status::ok);
    EXPECT_TRUE(area_current(client));
    remove_segment();
    ASSERT_GE(make_segment(SHM_SIZE, 0660), 0);
    EXPECT_FALSE(area_current(client));
    ASSERT_EQ(area_attach(client, why), area_status::ok);
    EXPECT_TRUE(area_current(client));
}

}  // namespace
