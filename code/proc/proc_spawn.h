#pragma once

// Starting and reaping child programs, for boxd and clipcap alike.

#include <sys/types.h>

#include <cstddef>

// The descriptor number a child is handed proc_spawn_t::hand_fd under.
constexpr int PROC_HANDED_FD = 3;

// What proc_spawn starts.
struct proc_spawn_t {
    // The program: searched on PATH when it holds no '/'. With exec_fd it only names the program
    // in messages.
    const char *file = nullptr;
    // The argument vector, argv[0] first, null-terminated.
    char *const *argv = nullptr;
    // When >= 0: the program as proc_open_program opened it; started from this descriptor, so
    // that what was checked is what runs. Keep it open until the child has ended (a script's
    // interpreter opens it after the start); proc_reap_later can close it then.
    int exec_fd = -1;
    // When >= 0: handed to the child as its descriptor PROC_HANDED_FD.
    int hand_fd = -1;
    // When >= 0: the child's standard output (a pipe the caller drains, say).
    int out_fd = -1;
    // Standard output and error to /dev/null instead of the caller's.
    bool quiet = false;
};

// Starts the child without a shell: standard input from /dev/null, no descriptor inherited but
// 0-2 (and PROC_HANDED_FD when
// handed), no signal blocked, the broken-pipe signal at its default. The pid,
// or -1 after printing "start %s failed: %s\r\n".
pid_t proc_spawn(const proc_spawn_t &how);

// Waits for pid (retrying interrupted waits); its wait status, or -1.
int proc_wait(pid_t pid);
// Waits for pid in the background, so that it never stays a zombie; then closes close_fd
// when that is >= 0, and calls ended (on that background thread) when given.
void proc_reap_later(pid_t pid, int close_fd = -1, void (*ended)(pid_t) = nullptr);

enum class proc_program_t { ok, missing, refused };
constexpr size_t PROC_WHY_SIZE = 64;
// Opens path as a program that nobody but this process's user can change: a regular file, not
// a symbolic link, owned by the effective user, not writable by group or others, and with no
// second name (a hard link planted elsewhere). ok: *fd is the descriptor (close-on-exec) for
// proc_spawn's exec_fd. missing (it cannot be opened) or refused: *fd is -1 and why (at least
// PROC_WHY_SIZE bytes) says why.
proc_program_t proc_open_program(const char *path, int *fd, char *why);
