#pragma once

#include <string>

#include "board.h"

namespace boxsim {

// The control protocol: one JSON object per line in each direction.
class Control {
   public:
    Control(Board &board, Scheduler &sched) : board_(board), sched_(sched) {}
    // Answers one request line (without its newline).
    std::string handle(const std::string &line);
    // Binds and listens on `path` (replacing a stale socket); returns the descriptor or -1.
    static int listen_on(const char *path);
    // Serves connections on `fd` from a thread of its own.
    void serve(int fd);

   private:
    void serve_conn(int fd);
    Board &board_;
    Scheduler &sched_;
};

}  // namespace boxsim
