// Compiled against a client's include path by the contracts test: the shared layout is found,
// boxd's own settings header is not.
#include "cloud_frame_layout.h"
#include "conf_opt.h"
#include "shm_opt_area.h"
