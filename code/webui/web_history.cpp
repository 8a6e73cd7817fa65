/*
 * Serves the two event history files, as JSON lines for the page or as a plain download. Both
 * handlers load a file whole through read_history, which bounds its size, and both take the path
 * from one table, so text from a request is compared with names but never becomes a path. The view
 * still lists the other file when one cannot be read and puts the reason under errors; the
 * download answers with an error instead.
 */
#include "web_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct history_file_t {
    const char *name;  // as the page and the download name it
    const char *path;
};

// The order matters: history_view walks this table forwards and each file backwards, so the newer
// generation has to come first.
constexpr history_file_t files[] = {
    {"history", "/usr/history/history"},
    {"history1", "/usr/history/history1"},
};

// boxd rotates at 1000 lines of at most 128 bytes; anything much larger is not its file.
constexpr off_t HISTORY_MAX_BYTES = 256 * 1024;
constexpr size_t READ_CHUNK = 16 * 1024;

// The whole file, opened without following a link; false with why.
bool read_history(const char *path, std::string &out, std::string &why) {
    // O_NONBLOCK keeps open from waiting for a writer if the path is a FIFO; the S_ISREG test
    // below then refuses it.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? "" : strerror(errno);
        return errno == ENOENT;  // no file yet: empty
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= HISTORY_MAX_BYTES;
    if (!ok) why = "not a history file";
    char buf[READ_CHUNK];
    // The size is tested again for each chunk, because the file can grow after fstat. On failure
    // out may already hold part of the file.
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(HISTORY_MAX_BYTES)) {
            why = "not a history file";
            ok = false;
        } else {
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

const history_file_t *file_named(const web_request_t &req) {
    // Without a file parameter the answer is history; an empty or unknown name matches no entry
    // and gives null.
    auto it = req.query.find("file");
    const std::string name = it == req.query.end() ? "history" : it->second;
    for (const history_file_t &f : files)
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace

void history_view(const web_request_t &, web_reply_t &rep) {
    cJSON *o = cJSON_CreateObject();
    cJSON *lines = cJSON_AddArrayToObject(o, "lines");
    cJSON *errors = cJSON_AddObjectToObject(o, "errors");
    // Newest first: history from its end, then history1 from its end.
    for (const history_file_t &f : files) {
        std::string text, why;
        if (!read_history(f.path, text, why)) {
            cJSON_AddStringToObject(errors, f.name, why.c_str());
            continue;
        }
        // The views point into text, which must stay unchanged while they are used. Empty lines
        // are dropped and a last line needs no newline: "a\n\nb" gives "a" and "b".
        std::vector<std::string_view> split;
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            if (end > pos) split.emplace_back(text.data() + pos, end - pos);
            pos = end + 1;
        }
        for (auto it = split.rbegin(); it != split.rend(); ++it) {
            cJSON *l = cJSON_CreateObject();
            cJSON_AddStringToObject(l, "file", f.name);
            cJSON_AddStringToObject(l, "text", web_display_text(std::string(*it)).c_str());
            cJSON_AddItemToArray(lines, l);
        }
    }
    web_reply_json(rep, HTTP_OK, o);
}

void history_download(const web_request_t &req, web_reply_t &rep) {
    const history_file_t *f = file_named(req);
    if (f == nullptr) return web_reply_error(rep, HTTP_NOT_FOUND, "no such history file");
    std::string text, why;
    if (!read_history(f->path, text, why))
        return web_reply_error(rep, HTTP_UNAVAILABLE, f->name + (": " + why));
    // The bytes go out as they are on disk, without the replacement that web_display_text makes
    // for the view.
    rep.status = HTTP_OK;
    rep.type = "text/plain; charset=us-ascii";
    rep.body = std::move(text);
    rep.headers.emplace_back("Content-Disposition",
                             std::string("attachment; filename=\"") + f->name + ".txt\"");
}
