#include "shm_opt.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf_opt.h"

int shmid_intelligent = -1;
void *shm_intelligent = nullptr;
intelligent_conf_t *intelligent_conf = nullptr;

namespace {

// A key taken again between removal and creation is looked at again, this many times.
constexpr int SHM_CLAIM_TRIES = 8;

// The area's owner is boxd's user alone; its group is the web UI user's where one is provisioned.
struct shm_owners_t {
    uid_t self;
    gid_t group;
};

shm_owners_t shm_owners(void) {
    shm_owners_t o{geteuid(), getegid()};
    if (conf_webui_user[0] == 0) return o;
    uid_t webui_uid;
    if (!conf_webui_account(&webui_uid, &o.group)) {
        printf("web UI user %s unknown: the area is for boxd's group\r\n", conf_webui_user);
    }
    return o;
}

// Only a segment that boxd's user created (in this run or an earlier one) and still owns is
// boxd's: the kernel lets a creator change the mode at any time, whoever owns it by then.
bool shm_own(const shmid_ds &ds, const shm_owners_t &o) {
    return ds.shm_perm.cuid == o.self && ds.shm_perm.uid == o.self && ds.shm_segsz == SHM_SIZE;
}

// The area carries the login digest and link passwords: owner and group access only, the
// group the web UI's.
void shm_restrict_access(int id, const shm_owners_t &o) {
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) return;
    if ((ds.shm_perm.mode & 0777) == SHM_MODE && ds.shm_perm.gid == o.group) return;
    ds.shm_perm.mode = static_cast<decltype(ds.shm_perm.mode)>((ds.shm_perm.mode & ~0777) | SHM_MODE);
    ds.shm_perm.gid = o.group;
    if (shmctl(id, IPC_SET, &ds) != 0) perror("ipc shmctl");
}

// The segment with the area's key when it is boxd's own. Any other (a local user's or the web
// UI user's squatting on the key, or a leftover of the wrong size) is removed and a fresh one
// made exclusively. The identifier, or -1.
int shm_claim(const shm_owners_t &o) {
    for (int i = 0; i < SHM_CLAIM_TRIES; i++) {
        int id = shmget(SHM_KEY, 0, 0);
        if (id < 0) {
            if (errno != ENOENT) return -1;
            id = shmget(SHM_KEY, SHM_SIZE, SHM_MODE | IPC_CREAT | IPC_EXCL);
            if (id >= 0 || errno != EEXIST) return id;
            continue;
        }
        shmid_ds ds{};
        if (shmctl(id, IPC_STAT, &ds) != 0) return -1;
        if (shm_own(ds, o)) return id;
        printf("ipc key %d held by user %u (created by %u, %zu bytes, mode %03o): removed\r\n", SHM_KEY,
               static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
               static_cast<size_t>(ds.shm_segsz), static_cast<unsigned>(ds.shm_perm.mode & 0777));
        if (shmctl(id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) return -1;
    }
    return -1;
}

}  // namespace

int creat_shm(void) {
    const shm_owners_t owners = shm_owners();
    shmid_intelligent = shm_claim(owners);
    if (shmid_intelligent < 0) {
        puts("ipc shmget failed");
        exit(1);
    }
    shm_restrict_access(shmid_intelligent, owners);
    printf("*********************share mem size : %d*******************\r\n", static_cast<int>(SHM_SIZE));
    void *addr = shmat(shmid_intelligent, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        puts("ipc shmat failed");
        exit(1);
    }
    shm_intelligent = addr;
    printf("ipc Memory attached at %X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(addr)));
    intelligent_conf = static_cast<intelligent_conf_t *>(addr);
    memset(addr, 0, SHM_SIZE);
    return 0;
}

int32_t shm_request_load(void) {
    return intelligent_conf ? shm_request_read(intelligent_conf) : 0;
}

void shm_request_clear(void) {
    if (intelligent_conf) shm_request_write(intelligent_conf, 0);
}

bool shm_request_pause(const timespec *pause) {
    // The futex's timeout is the kernel's timespec of this ABI.
    static_assert(sizeof(timespec::tv_sec) == sizeof(long));
    if (intelligent_conf == nullptr || shm_request_read(intelligent_conf) != 0) {
        // Nothing to wait on, or a word that is not idle: a plain pause, never a busy loop.
        clock_nanosleep(CLOCK_MONOTONIC, 0, pause, nullptr);
        return false;
    }
    syscall(SYS_futex, &intelligent_conf->request, FUTEX_WAIT, 0, pause, nullptr, 0);
    return shm_request_read(intelligent_conf) == 1;
}

int32_t shm_get_flags(void) {
    return intelligent_conf ? intelligent_conf->get_flags : 0;
}

int32_t shm_set_flags(void) {
    return intelligent_conf ? intelligent_conf->set_flags : 0;
}
