#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "conf_opt.h"
#include "main.h"
#include "shm_opt.h"
#include "test_core_box.h"

namespace {

constexpr uid_t NOBODY = 65534;

// Every test works on key 111 in the box's own IPC namespace; it starts without a segment.
class shm_opt_test : public core_box_test {
   protected:
    void SetUp() override {
        core_box_test::SetUp();
        if (IsSkipped()) return;
        remove_segment();
    }
    void TearDown() override {
        if (shm_intelligent) shmdt(shm_intelligent);
        shm_intelligent = nullptr;
        intelligent_conf = nullptr;
        shmid_intelligent = -1;
        conf_webui_user[0] = 0;
        remove_segment();
    }
    static void remove_segment() {
        int id = shmget(SHM_KEY, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    static shmid_ds stat_of(int id) {
        shmid_ds ds{};
        EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        return ds;
    }
};

// Runs body in a child process; its exit status.
template <class F>
int in_child(F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(shm_opt_layout, HalvesHoldTheirFieldsInOrderWithGroupBits) {
    auto check = [](const auto &table, unsigned first, unsigned end) {
        unsigned next = first;
        for (const shm_field_t &f : table) {
            EXPECT_GE(f.offset, next) << f.name;  // ascending, no overlap
            next = f.offset + f.width;
            EXPECT_LE(next, end) << f.name;
            EXPECT_NE(f.bit, 0u) << f.name;
            EXPECT_EQ(f.bit & (f.bit - 1), 0u) << f.name;  // one group each
        }
    };
    check(shm_status_fields, 8, 3560);
    check(shm_settings_fields, 3564, 4548);
}

TEST_F(shm_opt_test, CreatesTheSegmentForOwnerAndGroupOnlyAndClearsIt) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(creat_shm(), 0);
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_NE(intelligent_conf, nullptr);
    EXPECT_EQ(static_cast<void *>(intelligent_conf), shm_intelligent);
    EXPECT_EQ(shmget(SHM_KEY, 0, 0), shmid_intelligent);
    shmid_ds ds = stat_of(shmid_intelligent);
    EXPECT_EQ(ds.shm_segsz, SHM_SIZE);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    const auto *bytes = reinterpret_cast<const uint8_t *>(intelligent_conf);
    for (size_t i = 0; i < SHM_SIZE; i++) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(shm_request_load(), 0);

    char attached[64];
    snprintf(attached, sizeof attached, "ipc Memory attached at %X\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(shm_intelligent)));
    EXPECT_EQ(out,
              std::string("*********************share mem size : 4680*******************\r\n") + attached);
}

TEST_F(shm_opt_test, AnExistingSegmentIsClearedAndClosedToOtherUsers) {
    // Left by an earlier run (a request pending) or made open to everyone by another program.
    int id = shmget(SHM_KEY, SHM_SIZE, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    void *old = shmat(id, nullptr, 0);
    memset(old, 0xAB, SHM_SIZE);
    int32_t one = 1;
    memcpy(old, &one, sizeof one);

    testing::internal::CaptureStdout();
    creat_shm();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(shmid_intelligent, id);
    EXPECT_EQ(stat_of(id).shm_perm.mode & 0777, 0660u);
    const auto *bytes = static_cast<const uint8_t *>(old);
    for (size_t i = 0; i < SHM_SIZE; i++) ASSERT_EQ(bytes[i], 0) << i;
    shmdt(old);
}

TEST_F(shm_opt_test, AnotherUserCannotAttachButTheGroupCan) {
    testing::internal::CaptureStdout();
    creat_shm();
    testing::internal::GetCapturedStdout();

    // 0: attached, 1: refused with EACCES, 2: something else.
    auto attach_as = [](uid_t uid, gid_t gid) {
        return in_child([uid, gid] {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 2;
            int sid = shmget(SHM_KEY, SHM_SIZE, 0);
            void *p = sid < 0 ? reinterpret_cast<void *>(-1) : shmat(sid, nullptr, SHM_RDONLY);
            if (p != reinterpret_cast<void *>(-1)) return 0;
            return errno == EACCES ? 1 : 2;
        });
    };
    EXPECT_EQ(attach_as(NOBODY, NOBODY), 1);
    EXPECT_EQ(attach_as(NOBODY, getgid()), 0);
}

// A local user who takes key 111 before boxd starts must not end up with the area, nor stop
// boxd: the segment is removed and boxd's own made, with one console line.
TEST_F(shm_opt_test, ASegmentSomeoneElseMadeOrOfTheWrongSizeIsReplaced) {
    const struct {
        const char *what;
        uid_t creator;
        size_t size;
        bool give_to_root;  // the creator may hand the owner to root; the creator stays
    } cases[] = {
        {"other user's, right size, open to all", NOBODY, SHM_SIZE, false},
        {"other user's, 16 bytes", NOBODY, 16, false},
        {"other user's, handed to root", NOBODY, SHM_SIZE, true},
        {"boxd's own, too small", 0, 100, false},
        {"boxd's own, too big", 0, SHM_SIZE + 1, false},
    };
    for (const auto &c : cases) {
        remove_segment();
        ASSERT_EQ(in_child([&] {
                      if (c.creator != 0 && (setgid(c.creator) != 0 || setuid(c.creator) != 0)) return 2;
                      int id = shmget(SHM_KEY, c.size, IPC_CREAT | IPC_EXCL | 0666);
                      if (id < 0) return 3;
                      if (!c.give_to_root) return 0;
                      shmid_ds ds{};
                      if (shmctl(id, IPC_STAT, &ds) != 0) return 4;
                      ds.shm_perm.uid = 0;
                      return shmctl(id, IPC_SET, &ds) != 0 ? 5 : 0;
                  }),
                  0)
            << c.what;
        const int squatted = shmget(SHM_KEY, 0, 0);
        void *theirs = shmat(squatted, nullptr, 0);  // as the squatter would stay attached
        ASSERT_NE(theirs, reinterpret_cast<void *>(-1)) << c.what;

        testing::internal::CaptureStdout();
        EXPECT_EQ(creat_shm(), 0) << c.what;
        std::string out = testing::internal::GetCapturedStdout();

        char line[160];
        snprintf(line, sizeof line,
                 "ipc key 111 held by user %u (created by %u, %zu bytes, mode 666): removed\r\n",
                 c.give_to_root ? 0u : static_cast<unsigned>(c.creator), static_cast<unsigned>(c.creator),
                 c.size);
        EXPECT_EQ(out.substr(0, out.find('*')), line) << c.what;
        EXPECT_NE(shmid_intelligent, squatted) << c.what;
        EXPECT_EQ(shmget(SHM_KEY, 0, 0), shmid_intelligent) << c.what;
        shmid_ds ds = stat_of(shmid_intelligent);
        EXPECT_EQ(ds.shm_perm.cuid, 0u) << c.what;
        EXPECT_EQ(ds.shm_perm.uid, 0u) << c.what;
        EXPECT_EQ(ds.shm_segsz, SHM_SIZE) << c.what;
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u) << c.what;
        // What boxd writes never reaches the squatter's segment.
        intelligent_conf->temperature_h = 77;
        if (c.size >= SHM_SIZE) {
            EXPECT_EQ(static_cast<intelligent_conf_t *>(theirs)->temperature_h, 0) << c.what;
        }
        shmdt(theirs);
        shmdt(shm_intelligent);
        shm_intelligent = nullptr;
        intelligent_conf = nullptr;
    }
}

// With a web UI user provisioned, a segment that user made is removed like any other (as its
// creator it could open it to all at any time), and the area is for that user's group.
TEST_F(shm_opt_test, TheWebUiUsersSegmentIsReplacedAndTheAreaIsForItsGroup) {
    snprintf(conf_webui_user, sizeof conf_webui_user, "nobody");
    ASSERT_EQ(in_child([] {
                  if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) return 2;
                  return shmget(SHM_KEY, SHM_SIZE, IPC_CREAT | IPC_EXCL | 0660) < 0 ? 3 : 0;
              }),
              0);
    const int made = shmget(SHM_KEY, 0, 0);
    testing::internal::CaptureStdout();
    creat_shm();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('*')),
              "ipc key 111 held by user 65534 (created by 65534, 4680 bytes, mode 660): removed\r\n");
    EXPECT_NE(shmid_intelligent, made);
    shmid_ds ds = stat_of(shmid_intelligent);
    EXPECT_EQ(ds.shm_perm.cuid, 0u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(ds.shm_perm.gid, NOBODY);

    // A fresh area gets the group too.
    shmdt(shm_intelligent);
    shm_intelligent = nullptr;
    remove_segment();
    testing::internal::CaptureStdout();
    creat_shm();
    testing::internal::GetCapturedStdout();
    ds = stat_of(shmid_intelligent);
    EXPECT_EQ(ds.shm_perm.cuid, 0u);
    EXPECT_EQ(ds.shm_perm.gid, NOBODY);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
}

// A segment boxd may neither use nor remove (boxd not privileged) ends the process.
TEST_F(shm_opt_test, ASegmentThatCannotBeReplacedEndsTheProcess) {
    ASSERT_GE(shmget(SHM_KEY, 100, IPC_CREAT | 0600), 0);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
            creat_shm();
        },
        testing::ExitedWithCode(1), "ipc shmget failed");
}

// The web UI's side of the handshake from another process against the supervision loop.
TEST_F(shm_opt_test, AnotherProcessPostsAndReadsBackThroughTheLoop) {
    conf_setting.temperature_h = 42;
    conf_setting.temperature_l = -7;
    testing::internal::CaptureStdout();
    creat_shm();

    pid_t web = fork();
    if (web == 0) {
        int sid = shmget(SHM_KEY, SHM_SIZE, 0);
        auto *a = static_cast<intelligent_conf_t *>(shmat(sid, nullptr, 0));
        if (a == reinterpret_cast<void *>(-1)) _exit(2);
        a->set_temperature_h = 55;
        a->set_temperature_l = 5;
        a->get_flags = static_cast<int32_t>(WEB_GET_THRESHOLDS);
        a->set_flags = static_cast<int32_t>(WEB_SET_THRESHOLDS);
        shm_request_write(a, 1);
        while (shm_request_read(a) != 0) usleep(100);
        // The query ran first: the old thresholds, and both masks served.
        bool ok = a->temperature_h == 42 && a->temperature_l == -7 && a->get_flags == 0 &&
                  a->set_flags == 0 && a->set_result == 1;
        a->get_flags = static_cast<int32_t>(WEB_GET_THRESHOLDS);
        shm_request_write(a, 1);
        while (shm_request_read(a) != 0) usleep(100);
        ok = ok && a->temperature_h == 55 && a->temperature_l == 5;
        shm_request_write(a, 2);  // not a request: stays
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    for (int turns = 0; turns < 20000; turns++) {
        main_loop_turn();
        if (waitpid(web, &status, WNOHANG) == web) break;
        usleep(100);
    }
    for (int turns = 0; turns < 50; turns++) main_loop_turn();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(conf_setting.temperature_h, 55);
    EXPECT_EQ(shm_request_load(), 2);
}

// The loop's pause: a post from another process ends it at once; without one it lasts its
// time, also when the word holds something that is not a request (no busy loop).
TEST_F(shm_opt_test, APostEndsThePauseAndAnIdleOrForeignWordDoesNot) {
    testing::internal::CaptureStdout();
    creat_shm();
    testing::internal::GetCapturedStdout();
    constexpr timespec LONG_PAUSE = {2, 0};
    const auto seconds_of = [](const timespec &pause) {
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        bool posted = shm_request_pause(&pause);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        return std::pair{posted, (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9};
    };

    pid_t web = fork();
    if (web == 0) {
        auto *a = static_cast<intelligent_conf_t *>(shmat(shmget(SHM_KEY, SHM_SIZE, 0), nullptr, 0));
        if (a == reinterpret_cast<void *>(-1)) _exit(2);
        usleep(200 * 1000);
        shm_request_post(a);
        _exit(0);
    }
    auto [posted, took] = seconds_of(LONG_PAUSE);
    int status = -1;
    waitpid(web, &status, 0);
    EXPECT_TRUE(posted);
    EXPECT_GT(took, 0.15);
    EXPECT_LT(took, 1.5);

    for (int32_t word : {0, 2}) {
        shm_request_write(intelligent_conf, word);
        auto [p, t] = seconds_of(timespec{0, 100 * 1000 * 1000});
        EXPECT_FALSE(p) << word;
        EXPECT_GT(t, 0.09) << word;
    }
}

}  // namespace
