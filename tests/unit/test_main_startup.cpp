/*
 * Checks that the start-up code creates its threads in table order and stops at the first failure,
 * and that one turn of the main loop serves a request word correctly. No thread runs: fake_create
 * replaces the real creation call, records each body in created and fails at the index held in
 * fail_at. start_with_failure_at resets both before each run, so the table tests can call it
 * repeatedly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "main.h"
#include "main_startup.h"
#include "shm_opt.h"

namespace {

std::vector<void *(*)(void *)> created;
// An index of -1 never equals the size of created, so no creation fails by default.
int fail_at = -1;

int fake_create(pthread_t *, const pthread_attr_t *attr, void *(*body)(void *), void *arg) {
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(arg, nullptr);
    // Each success adds one entry, so the size is the index of the row being created. The error
    // number is returned directly, as pthread_create does, not through errno.
    if (static_cast<int>(created.size()) == fail_at) return EAGAIN;
    created.push_back(body);
    return 0;
}

// Passing MAIN_THREAD_COUNT means no row fails. For a smaller row, say 3, exactly 3 bodies must
// have been created and the result must be -1.
std::string start_with_failure_at(int row) {
    created.clear();
    fail_at = row;
    testing::internal::CaptureStdout();
    int rc = main_threads_start(main_threads, MAIN_THREAD_COUNT, fake_create);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, row < MAIN_THREAD_COUNT ? -1 : 0);
    EXPECT_EQ(created.size(), static_cast<size_t>(row < MAIN_THREAD_COUNT ? row : MAIN_THREAD_COUNT));
    return out;
}

TEST(main_startup, ThreadCreationFailureStopsWithItsRowMessage) {
    // Some rows share a text, so the message alone can't tell them apart; the size check in the
    // helper does.
    const char *messages[MAIN_THREAD_COUNT] = {
        "create watchdog pthread error!/n",
        "create sys led pthread error!/n",
        "create update_reclosing_info pthread error!/n",
        "create pthread_rs485_rs232_read pthread error!/n",
        "create update_net_link_status pthread error!/n",
        "create main pthread error!/n",
        "create upload_video pthread error!/n",
        "create sensor pthread error!/n",
        "create key scan error!/n",
        "create sensor pthread error!/n",  // log forwarding shares the sensor text
        "create ipc pthread error!/n",
        "create ipc pthread error!/n",
    };
    for (int row = 0; row < MAIN_THREAD_COUNT; row++)
        EXPECT_EQ(start_with_failure_at(row), messages[row]) << row;
    // This run comes last because the order check below reads the full list it leaves in created.
    EXPECT_EQ(start_with_failure_at(MAIN_THREAD_COUNT), "");
    // Each body once, in table order; the handles are distinct except the shared pthread_main.
    for (int i = 0; i < MAIN_THREAD_COUNT; i++) EXPECT_EQ(created[i], main_threads[i].body);
    EXPECT_EQ(main_threads[5].handle, &pthread_main);
    EXPECT_EQ(main_threads[6].handle, &pthread_main);
}

TEST(main_startup, LoopClearsOnlyARequestOfOne) {
    alignas(8) static char area[4680];
    memset(area, 0, sizeof area);
    intelligent_conf_t *saved = intelligent_conf;
    intelligent_conf = reinterpret_cast<intelligent_conf_t *>(area);
    int32_t request;

    request = 1;  // no group bits: no handler, request served
    memcpy(area, &request, 4);
    main_loop_turn();
    memcpy(&request, area, 4);
    EXPECT_EQ(request, 0);

    request = 2;  // ignored and left in place
    memcpy(area, &request, 4);
    main_loop_turn();
    memcpy(&request, area, 4);
    EXPECT_EQ(request, 2);

    intelligent_conf = saved;
    main_loop_turn();  // no area attached: nothing to serve
}

}  // namespace
