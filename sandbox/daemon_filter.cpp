// SPDX-License-Identifier: MIT
#include "sandbox/daemon_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sandbox {
namespace {

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_RISCV64;
#else
#error "the daemon's system call filter knows no AUDIT_ARCH for this architecture: add it here"
#endif

// fchmodat2 has the same number on every architecture; older headers lack it.
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

// Every system call the daemon makes, taken from traces of the whole
// end-to-end suite (strace -f) and from its sources: the dynamic loader and
// the C library's start, stdio on its log, the channel (a terminal), the
// files and directories the protocol names, time and pauses, the end. Calls
// an architecture does not have are left out by their #if. The suite runs
// every session under this list, so a call missing here ends the daemon
// with SIGSYS in some test.
constexpr long DAEMON_CALLS[] = {
    // start: loader, C library, stack protector, limits
    __NR_execveat,
    __NR_brk,
#ifdef __NR_mmap
    __NR_mmap,
#endif
    __NR_mprotect,
    __NR_munmap,
    __NR_mremap,
    __NR_madvise,
    __NR_pread64,
    __NR_set_tid_address,
    __NR_set_robust_list,
    __NR_prlimit64,
    __NR_getrandom,
    __NR_futex,
#ifdef __NR_rseq
    __NR_rseq,
#endif
#ifdef __NR_arch_prctl
    __NR_arch_prctl,
#endif
#ifdef __NR_getrlimit
    __NR_getrlimit,
    __NR_setrlimit,
#endif
    // descriptors: the channel, the client's files, stdio
    __NR_read,
    __NR_write,
    __NR_readv,
    __NR_writev,
    __NR_openat,
    __NR_close,
    __NR_lseek,
    __NR_ioctl,
    __NR_fcntl,
    __NR_fsync,
    __NR_fdatasync,
    __NR_ftruncate,
    __NR_pselect6,
    __NR_ppoll,
#ifdef __NR_select
    __NR_select,
#endif
#ifdef __NR_poll
    __NR_poll,
#endif
#ifdef __NR_open
    __NR_open,
#endif
// paths: queries, changes, listing, the working directory
#ifdef __NR_newfstatat
    __NR_newfstatat,
#endif
    __NR_fstat,
    __NR_statx,
    __NR_statfs,
    __NR_fstatfs,
    __NR_faccessat,
    __NR_getdents64,
    __NR_mkdirat,
    __NR_unlinkat,
    __NR_renameat2,
    __NR_chdir,
    __NR_fchdir,
    __NR_getcwd,
    __NR_sync,
#ifdef __NR_faccessat2
    __NR_faccessat2,
#endif
#ifdef __NR_renameat
    __NR_renameat,
#endif
#ifdef __NR_access
    __NR_access,
    __NR_stat,
    __NR_lstat,
    __NR_mkdir,
    __NR_rmdir,
    __NR_unlink,
    __NR_rename,
#endif
#ifdef __NR_getdents
    __NR_getdents,
#endif
    // time and pauses
    __NR_clock_gettime,
    __NR_gettimeofday,
    __NR_clock_nanosleep,
    __NR_nanosleep,
#ifdef __NR_time
    __NR_time,
#endif
    // signals, identity, the end (abort() included)
    __NR_rt_sigaction,
    __NR_rt_sigprocmask,
    __NR_rt_sigreturn,
    __NR_getpid,
    __NR_gettid,
    __NR_tgkill,
    __NR_getuid,
    __NR_geteuid,
    __NR_getgid,
    __NR_getegid,
    __NR_exit,
    __NR_exit_group,
#if defined(__arm__)
    // 32-bit ARM: its own names for the same calls
    __NR_mmap2,
    __NR__llseek,
    __NR_fstat64,
    __NR_fstatat64,
    __NR_statfs64,
    __NR_fcntl64,
    __NR_ugetrlimit,
    __NR__newselect,
    __NR_sigreturn,
    __NR_clock_gettime64,
    __NR_clock_nanosleep_time64,
    __NR_pselect6_time64,
    __NR_ppoll_time64,
    __NR_futex_time64,
    __ARM_NR_set_tls,
    __NR_stat64,
    __NR_lstat64,
#endif
};

// Refused with EPERM whatever runs: the ways out of the root a compromised
// daemon (or its wrapper) would try, none of which either needs. Answered
// rather than fatal, so a probe in the daemon's place can say what came of
// each.
constexpr long REFUSED_CALLS[] = {
    __NR_add_key,
    __NR_request_key,
    __NR_keyctl, // the operator's keyrings
    __NR_mount,
    __NR_umount2,
    __NR_pivot_root,
    __NR_chroot,
#ifdef __NR_open_tree
    __NR_open_tree,
    __NR_move_mount,
    __NR_fsopen,
    __NR_fsconfig,
    __NR_fsmount,
    __NR_fspick,
#endif
#ifdef __NR_mount_setattr
    __NR_mount_setattr,
#endif
    __NR_name_to_handle_at,
    __NR_open_by_handle_at,
    __NR_unshare,
    __NR_setns,
#ifndef REMOTEFS_SANITIZED_DAEMON
    __NR_ptrace, // the leak checker of a sanitizer build stops the daemon's threads with it
#endif
    __NR_process_vm_readv,
    __NR_process_vm_writev,
    __NR_bpf,
    __NR_perf_event_open,
    __NR_userfaultfd,
    __NR_socket,
    __NR_socketpair,
    __NR_init_module,
    __NR_finit_module,
    __NR_delete_module,
    __NR_kexec_load,
    __NR_reboot,
    __NR_swapon,
    __NR_swapoff,
    __NR_acct,
    __NR_quotactl,
    __NR_syslog,
    __NR_mknodat,
#ifdef __NR_mknod
    __NR_mknod,
#endif
};

// The calls that change a mode, with the argument that holds it: refused
// when it has a set-id bit, so no set-id program of the operator's user
// lands in a --root DIR on the host's disk.
struct mode_call {
    long number;
    unsigned mode_argument;
};
constexpr mode_call MODE_CALLS[] = {
#ifdef __NR_chmod
    {__NR_chmod, 1},
#endif
    {__NR_fchmod, 1},
    {__NR_fchmodat, 2},
    {__NR_fchmodat2, 2},
};
constexpr uint32_t SET_ID_BITS = S_ISUID | S_ISGID;

constexpr uint32_t REFUSE = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t ANSWER_SUCCESS = SECCOMP_RET_ERRNO | 0; // the call returns 0, undone
constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
constexpr uint32_t END = SECCOMP_RET_KILL_PROCESS;

constexpr uint32_t argument_low_word(unsigned index) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * index +
                                 (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

class filter_program {
  public:
    void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void give(uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
    // if (A == value) return action;
    void on_equal(uint32_t value, uint32_t action) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        give(action);
    }
    // if (A != value) return action;
    void on_not_equal(uint32_t value, uint32_t action) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
        give(action);
    }
    // if (A >= value) return action;
    void on_at_least(uint32_t value, uint32_t action) {
        add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 1));
        give(action);
    }
    // if (A == number) return (argument & bits) ? when_set : when_clear;
    // A, the call's number, is left as it was when the number differs.
    void on_argument_bits(uint32_t number, unsigned argument, uint32_t bits, uint32_t when_set,
                          uint32_t when_clear) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 4));
        load(argument_low_word(argument));
        add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
        give(when_set);
        give(when_clear);
    }
    std::vector<sock_filter>& code() { return code_; }

  private:
    void add(sock_filter instruction) { code_.push_back(instruction); }
    std::vector<sock_filter> code_;
};

} // namespace

std::string confine_daemon_calls(const daemon_calls& calls) {
    filter_program program;
    // Another ABI's numbers mean other calls (i386 on x86-64, 32-bit ARM on
    // arm64): nothing of the filter would hold for them.
    program.load(offsetof(seccomp_data, arch));
    program.on_not_equal(NATIVE_ARCH, END);
    program.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    // The x32 ABI shares the architecture and sets this bit in the number.
    program.on_at_least(0x40000000U, END);
#endif
    for (const mode_call& call : MODE_CALLS) {
        program.on_argument_bits(static_cast<uint32_t>(call.number), call.mode_argument,
                                 SET_ID_BITS, REFUSE, calls.wrapped ? ALLOW : REFUSE);
    }
    for (const long number : REFUSED_CALLS) {
        program.on_equal(static_cast<uint32_t>(number), REFUSE);
    }
    program.on_equal(static_cast<uint32_t>(__NR_sync), calls.host_sync ? ALLOW : ANSWER_SUCCESS);
#ifdef REMOTEFS_SANITIZED_DAEMON
    // A sanitizer's runtime makes many calls the daemon does not (its
    // symbolizer is a child process, its leak checker a tracing thread):
    // the refusals above hold, the list does not.
    const bool listed = false;
#else
    const bool listed = !calls.wrapped;
#endif
    if (!listed) {
        program.give(ALLOW);
    } else {
        for (const long number : DAEMON_CALLS) {
            program.on_equal(static_cast<uint32_t>(number), ALLOW);
        }
        program.give(END);
    }
    std::vector<sock_filter>& code = program.code();
    const sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        return std::string("install the filter: ") + strerror(errno);
    }
    return {};
}

} // namespace sandbox
