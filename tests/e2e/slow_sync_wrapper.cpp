// SPDX-License-Identifier: MIT
// Run by a session as the daemon's wrapper: the daemon's every sync() takes
// a while, as on a board's flash after a large write.
//
//   slow-sync-wrapper MILLISECONDS PROGRAM [ARGUMENTS...]
//
// A seccomp filter hands each sync() of PROGRAM to this process, which waits
// MILLISECONDS and then lets the call run. Every other system call goes its
// way untouched. PROGRAM runs in this process's place; one line on standard
// error and status 127 when it cannot be set up.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int fail(const char* what) {
    fprintf(stderr, "slow-sync-wrapper: %s: %s\n", what, strerror(errno));
    return 127;
}

// The listener of a filter that sends sync() to user space and allows all
// else; -1 on failure.
int install_sync_filter() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

void sleep_ms(long milliseconds) {
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Lets each sync() of the program run after the wait, for as long as the
// program lives (this process dies with it).
[[noreturn]] void supervise(int listener, long milliseconds) {
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, -1) <= 0 || (ready.revents & POLLIN) == 0) {
            continue;
        }
        seccomp_notif request{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            continue; // the caller went away meanwhile
        }
        sleep_ms(milliseconds);
        seccomp_notif_resp answer{};
        answer.id = request.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: slow-sync-wrapper MILLISECONDS PROGRAM [ARGUMENTS...]\n");
        return 127;
    }
    const long milliseconds = strtol(argv[1], nullptr, 10);
    const int listener = install_sync_filter();
    if (listener < 0) {
        return fail("cannot install the seccomp filter");
    }
    // The program keeps this process's id (the session watches it); the
    // one that answers its sync() calls is a child that dies with it.
    const pid_t supervisor = fork();
    if (supervisor < 0) {
        return fail("cannot fork");
    }
    if (supervisor == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        supervise(listener, milliseconds);
    }
    close(listener);
    execvp(argv[2], argv + 2);
    return fail("cannot run the program");
}
