#include "shm_opt.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int shmid_intelligent = -1;
void *shm_intelligent = nullptr;
intelligent_conf_t *intelligent_conf = nullptr;

namespace {

// A segment made earlier (by another program or an older build) may grant access to other
// users; the area carries the login digest and link passwords, so it is closed to them.
void shm_restrict_access(int id) {
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & 0007) == 0) return;
    ds.shm_perm.mode = static_cast<decltype(ds.shm_perm.mode)>(ds.shm_perm.mode & 0770);
    if (shmctl(id, IPC_SET, &ds) != 0) perror("ipc shmctl");
}

}  // namespace

int creat_shm(void) {
    shmid_intelligent = shmget(SHM_KEY, SHM_SIZE, SHM_MODE | IPC_CREAT);
    if (shmid_intelligent < 0) {
        puts("ipc shmget failed");
        exit(1);
    }
    shm_restrict_access(shmid_intelligent);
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

int32_t shm_get_flags(void) {
    return intelligent_conf ? intelligent_conf->get_flags : 0;
}

int32_t shm_set_flags(void) {
    return intelligent_conf ? intelligent_conf->set_flags : 0;
}
