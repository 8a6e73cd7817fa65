#include "console_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

struct journal_cookie {
    int fd;
    bool cr_seen;
};

// One cookie per replaced stream; the stream's own lock serialises its writes.
journal_cookie out_cookie{STDOUT_FILENO, false};
journal_cookie err_cookie{STDERR_FILENO, false};

ssize_t journal_write(void *cookie, const char *buf, size_t size) {
    auto *c = static_cast<journal_cookie *>(cookie);
    const std::string text = console_journal_text(std::string_view(buf, size), c->cr_seen);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(c->fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

FILE *journal_stream(journal_cookie *cookie) {
    cookie_io_functions_t io{};
    io.write = journal_write;
    FILE *f = fopencookie(cookie, "w", io);
    // As the console stream before it: every line reaches the journal as it is printed.
    if (f) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

std::string console_journal_text(std::string_view text, bool &cr_seen) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const bool after_cr = cr_seen;
        cr_seen = ch == '\r';
        if (ch == '\r') {
            out += '\n';
        } else if (ch != '\n' || !after_cr) {
            out += ch;
        }
    }
    return out;
}

bool console_is_journal(const char *journal_stream, int fd) {
    uintmax_t dev = 0;
    uintmax_t ino = 0;
    if (!journal_stream || sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX, &dev, &ino) != 2) return false;
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void console_stream_init(void) {
    const char *journal = getenv("JOURNAL_STREAM");
    if (console_is_journal(journal, STDOUT_FILENO)) {
        if (FILE *f = journal_stream(&out_cookie)) stdout = f;
    }
    if (console_is_journal(journal, STDERR_FILENO)) {
        if (FILE *f = journal_stream(&err_cookie)) stderr = f;
    }
}
