#pragma once

#include <map>
#include <string>

#include "board.h"

namespace boxsim {

// The control protocol: one JSON object per line in each direction.
class Control {
   public:
    explicit Control(Board &board);
    // Answers one request line (without its newline).
    std::string handle(const std::string &line);
    // Binds and listens on `path` (replacing a stale socket); returns the descriptor or -1.
    static int listen_on(const char *path);
    // Serves connections on `fd` from a thread of its own.
    void serve(int fd);

   private:
    void serve_conn(int fd);
    Board &board_;
    std::vector<CtlOp> ops_;  // the board's own, then each device's, in the order of `help`
    std::map<std::string, size_t, std::less<>> by_name_;
};

}  // namespace boxsim
