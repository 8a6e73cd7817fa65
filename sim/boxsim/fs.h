#pragma once

#include "board.h"

namespace boxsim {

// Creates the FUSE session serving `board` and mounts it at `dir`; nullptr on failure.
fuse_session *fs_mount(Board &board, const char *dir, bool allow_other);
// Serves requests on a pool of threads until the session ends (signal or unmount).
int fs_run(fuse_session *se);
void fs_unmount(fuse_session *se);

}  // namespace boxsim
