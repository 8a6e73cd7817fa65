#pragma once

#include "board.h"

namespace boxsim {

// Creates the FUSE session serving `board` and mounts it at `dir`; nullptr on failure.
fuse_session *fs_mount(Board &board, const char *dir, bool allow_other);
// Blocks the signals that end the session (SIGTERM, SIGINT, SIGHUP) in the calling thread, so in
// every thread it starts from then on; call it before the first thread. fs_run takes them on the
// calling thread alone.
void fs_block_stop_signals();
// Serves requests on a pool of threads until the session ends (signal or unmount).
int fs_run(fuse_session *se);
void fs_unmount(fuse_session *se);

}  // namespace boxsim
