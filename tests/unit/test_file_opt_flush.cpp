// What a history line asks of storage. sync, fsync and fdatasync are defined here in front of
// libc's for the whole test program: each call is passed on unchanged and, while a probe is
// on, noted with the path of its descriptor and the file's size at that moment.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "file_opt.h"
#include "history_opt.h"
#include "test_core_box.h"

namespace {

struct flush_call {
    std::string op;
    std::string path;
    long long size;
};

std::mutex probe_mutex;
bool probe_on = false;
std::vector<flush_call> probe_calls;

void probe_note(const char *op, int fd) {
    std::lock_guard<std::mutex> lock(probe_mutex);
    if (!probe_on) return;
    flush_call c{op, "", -1};
    if (fd >= 0) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) c.path.assign(target, static_cast<size_t>(n));
        struct stat st;
        if (fstat(fd, &st) == 0) c.size = st.st_size;
    }
    probe_calls.push_back(c);
}

template <class F>
F next_symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The flushing calls made while body runs.
template <class F>
std::vector<flush_call> flushes_of(F body) {
    {
        std::lock_guard<std::mutex> lock(probe_mutex);
        probe_calls.clear();
        probe_on = true;
    }
    body();
    std::lock_guard<std::mutex> lock(probe_mutex);
    probe_on = false;
    return probe_calls;
}

}  // namespace

extern "C" void sync(void) noexcept {
    probe_note("sync", -1);
    static auto real = next_symbol<void (*)(void)>("sync");
    real();
}

extern "C" int fsync(int fd) {
    probe_note("fsync", fd);
    static auto real = next_symbol<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    probe_note("fdatasync", fd);
    static auto real = next_symbol<int (*)(int)>("fdatasync");
    return real(fd);
}

namespace {

using history_flush_test = core_box_test;

// calls are the expected ones, in order; a size of -1 is not compared.
void expect_flushes(const std::vector<flush_call> &calls, const std::vector<flush_call> &expected) {
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].op, expected[i].op);
        EXPECT_EQ(calls[i].path, expected[i].path);
        if (expected[i].size >= 0) {
            EXPECT_EQ(calls[i].size, expected[i].size);
        }
    }
}

constexpr const char *HISTORY_DIR = "/usr/history";

TEST_F(history_flush_test, LineFlushesItsOwnFileNotEveryFileSystem) {
    write_file(HISTORY_PATH, "earlier\n");
    history_file_len = 1;
    auto calls = flushes_of([] { history_opt_update(HISTORY_TEXT, 0, "open led"); });
    const std::string text = read_file(HISTORY_PATH);
    EXPECT_NE(text.find(" ---- open led\n"), std::string::npos);
    // The flush comes after the whole line is in the file.
    expect_flushes(calls, {{"fdatasync", HISTORY_PATH, static_cast<long long>(text.size())}});
}

TEST_F(history_flush_test, FirstLineAlsoFlushesTheDirectory) {
    history_file_len = 0;
    auto calls = flushes_of([] { file_add_content(HISTORY_PATH, "first"); });
    expect_flushes(calls, {{"fdatasync", HISTORY_PATH, 6}, {"fsync", HISTORY_DIR, -1}});
}

TEST_F(history_flush_test, RotationFlushesTheNewFileAndTheRename) {
    write_file(HISTORY_PATH, "old\n");
    history_file_len = HISTORY_MAX_LINES;
    auto calls = flushes_of([] { file_add_content(HISTORY_PATH, "new"); });
    EXPECT_EQ(read_file(HISTORY_OLD_PATH), "old\n");
    EXPECT_EQ(read_file(HISTORY_PATH), "new\n");
    expect_flushes(calls, {{"fdatasync", HISTORY_PATH, 4}, {"fsync", HISTORY_DIR, -1}});
}

}  // namespace
