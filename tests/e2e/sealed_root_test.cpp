// SPDX-License-Identifier: MIT
// The throw-away root is sealed: no directory of the machine can be taken as
// its "/", no mount under /usr is writable inside, the binary run there is not
// a host file, no mount point is made through a link out of a --root DIR, and
// a killed session's mount points do not stay in DIR for good.
//
// Each test runs where a regression could only harm a stand-in for this
// machine (tests/e2e/stand_in_host.h) or a directory of its own in /tmp.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "peer/client.h"
#include "protocol/packet.h"
#include "sandbox/daemon_session.h"
#include "sandbox/user_root.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/stand_in_host.h"

namespace {

using namespace e2e;

// The options of daemon_options(), with the daemon reached through `daemon`.
sandbox::session_options stand_in_options(const held_file& daemon) {
    sandbox::session_options options = daemon_options();
    options.daemon_path = daemon.path();
    return options;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string errno_name(int saved) {
    return saved == 0 ? "done" : strerror(saved);
}

// Every entry below dir, relative, sorted.
std::vector<std::string> tree_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        names.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SealedRoot, NoDirectoryOfTheMachineCanBecomeTheRoot) {
    const held_file daemon(daemon_options().daemon_path);
    const std::string report = in_stand_in_host([&] {
        mkdir("/tmp/board", 0755);
        symlink("/", "/tmp/link-to-slash");
        std::string out;
        for (const char* dir : {"/", "/tmp/link-to-slash", "/etc/..", "/usr", "/etc", "/tmp",
                                "/home", "/root", "/tmp/board"}) {
            sandbox::session_options options = stand_in_options(daemon);
            options.root_dir = dir;
            try {
                sandbox::daemon_session session(options);
                out += std::string(dir) + ": taken\n";
            } catch (const std::runtime_error& refusal) {
                out += std::string(dir) + ": " + refusal.what() + "\n";
            }
        }
        return out;
    });
    EXPECT_EQ(report, "/: refusing / as the root: it is this machine's \"/\"\n"
                      "/tmp/link-to-slash: refusing /tmp/link-to-slash as the root: it is this "
                      "machine's \"/\"\n"
                      "/etc/..: refusing /etc/.. as the root: it is this machine's \"/\"\n"
                      "/usr: refusing /usr as the root: it is the system directory /usr\n"
                      "/etc: refusing /etc as the root: it is the system directory /etc\n"
                      "/tmp: refusing /tmp as the root: it is the system directory /tmp\n"
                      "/home: refusing /home as the root: it is the system directory /home\n"
                      "/root: refusing /root as the root: it is the system directory /root\n"
                      "/tmp/board: taken\n");
}

#ifdef REMOTEFS_PEER_TOOL
TEST(SealedRoot, TheToolRefusesTheMachinesRootWithOneLineAndStatus2) {
    const held_file tool(REMOTEFS_PEER_TOOL);
    const std::string report = in_stand_in_host([&] {
        int err[2];
        if (pipe(err) != 0) {
            return std::string("no pipe");
        }
        const pid_t child = fork();
        if (child == 0) {
            dup2(err[1], STDERR_FILENO);
            close(err[0]);
            unsetenv("REMOTEFS_DAEMON");
            const std::string tool_path = tool.path();
            char* argv[] = {const_cast<char*>("remotefs-peer"), const_cast<char*>("--root"),
                            const_cast<char*>("/"), const_cast<char*>("pwd"), nullptr};
            execv(tool_path.c_str(), argv);
            _exit(127);
        }
        close(err[1]);
        std::string text;
        char chunk[512];
        for (ssize_t got; (got = read(err[0], chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<size_t>(got));
        }
        close(err[0]);
        int status = 0;
        waitpid(child, &status, 0);
        struct stat st {};
        return "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n" +
               text + (stat("/cache/ufs", &st) == 0 ? "/cache/ufs was made\n" : "");
    });
    EXPECT_EQ(report, "status 2\nremotefs-peer: refusing / as the root: it is this machine's "
                      "\"/\"\n");
}
#endif

TEST(SealedRoot, EveryMountUnderUsrIsReadOnlyInside) {
    const held_file daemon(daemon_options().daemon_path);
    const std::string report = in_stand_in_host([&] {
        // A separate, writable /usr/local, as many machines have.
        if (mount("local", "/usr/local", "tmpfs", 0, "size=1m") != 0) {
            return std::string("cannot mount the stand-in's /usr/local");
        }
        std::string out;
        {
            sandbox::daemon_session session(stand_in_options(daemon));
            for (const char* path : {"/usr/probe", "/usr/local/probe"}) {
                const int saved = session.run_inside([path] {
                    const int fd = open(path, O_CREAT | O_WRONLY, 0644);
                    return fd < 0 ? errno : (close(fd), 0);
                });
                out += std::string(path) + ": " + errno_name(saved) + "\n";
            }
        }
        struct stat st {};
        if (stat("/usr/local/probe", &st) == 0) {
            out += "the stand-in's /usr/local/probe was made\n";
        }
        return out;
    });
    EXPECT_EQ(report, "/usr/probe: Read-only file system\n"
                      "/usr/local/probe: Read-only file system\n");
}

TEST(SealedRoot, TheBinaryAWrapperRunsCannotBeWrittenFromInside) {
    const held_file daemon(daemon_options().daemon_path);
    const std::string report = in_stand_in_host([&] {
        // The stand-in's copy plays the host file of the daemon binary.
        const std::string host_file = "/tmp/morvash-remotefs";
        const std::string original = read_file(daemon.path());
        std::ofstream(host_file, std::ios::binary) << original;
        chmod(host_file.c_str(), 0755);
        sandbox::session_options options = stand_in_options(daemon);
        options.daemon_path = host_file;
        // A wrapper that reads the binary rather than executing it, as an
        // emulator does: nothing but the seals then keeps it from writes.
        std::string emulator;
        for (const std::string& word : options.wrapper) {
            emulator += word + " ";
        }
        options.wrapper = {"sh", "-c",
                           "cp \"$1\" /tmp/daemon && chmod 755 /tmp/daemon && exec " + emulator +
                               "/tmp/daemon",
                           "sh"};
        std::string out;
        {
            sandbox::daemon_session session(options);
            peer::client client(session.channel());
            client.set_idle_hook([&session] { session.stdout_text(); });
            out += "open with O_TRUNC: " +
                   std::to_string(client.open("/proc/self/fd/3", O_WRONLY | O_TRUNC, 0)) + "\n";
            const int32_t fd = client.open("/proc/self/fd/3", O_WRONLY, 0);
            if (fd >= 0) {
                const auto written = client.write(fd, peer::bytes{'X', 'X', 'X', 'X'});
                out += std::string("write: ") + (written.ok() ? "done" : "refused") + "\n";
                client.close(fd);
            } else {
                out += "write: refused\n";
            }
        }
        out += read_file(host_file) == original ? "host file unchanged\n" : "host file changed\n";
        return out;
    });
    EXPECT_EQ(report, "open with O_TRUNC: -1\nwrite: refused\nhost file unchanged\n");
}

// A --root DIR with a link where the root needs a mount point must be refused
// before anything is made or mounted through the link.
TEST(SealedRoot, NothingIsMadeThroughALinkOutOfTheUsersRoot) {
    const held_file daemon(daemon_options().daemon_path);
    const std::string report = in_stand_in_host([&] {
        std::string out;
        for (const std::string name : {"dev", "usr", "proc", "tmp", "cache", "dev/smd8"}) {
            // The outside lies where the root's building does not cover it.
            const std::string dir = "/tmp/board-" + std::to_string(out.size());
            const std::string outside = "/var/outside-" + std::to_string(out.size());
            mkdir(dir.c_str(), 0755);
            mkdir(outside.c_str(), 0755);
            if (name == "dev/smd8") {
                mkdir((dir + "/dev").c_str(), 0755);
                symlink((outside + "/smd8").c_str(), (dir + "/dev/smd8").c_str());
            } else {
                symlink(outside.c_str(), (dir + "/" + name).c_str());
            }
            sandbox::session_options options = stand_in_options(daemon);
            options.root_dir = dir;
            std::string result;
            try {
                sandbox::daemon_session session(options);
                result = "taken";
            } catch (const std::runtime_error&) {
                result = "refused";
            }
            const std::vector<std::string> made = tree_of(outside);
            out += name + ": " + result + (made.empty() ? "" : ", made outside: " + made[0]) + "\n";
        }
        return out;
    });
    EXPECT_EQ(report, "dev: refused\nusr: refused\nproc: refused\ntmp: refused\ncache: refused\n"
                      "dev/smd8: refused\n");
}

TEST(SealedRoot, AKilledSessionsMountPointsGoWithTheNextAndNoTwoSessionsShareARoot) {
    char dir[] = "/tmp/remotefs-e2e-killed-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        sandbox::session_options options = daemon_options();
        options.root_dir = dir;
        sandbox::daemon_session session(options);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the session in the child did not start";
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The killed session could not remove what it made for its mounts.
    struct stat st {};
    ASSERT_EQ(lstat((std::string(dir) + "/proc").c_str(), &st), 0);

    {
        sandbox::session_options options = daemon_options();
        options.root_dir = dir;
        sandbox::daemon_session session(options);
    }
    EXPECT_EQ(tree_of(dir), (std::vector<std::string>{"cache", "cache/ufs", "data", "data/acdb",
                                                      "media", "media/sdcard"}));
    // Two sessions never share a DIR: the second would take the first's
    // mount points for a killed session's and remove them.
    {
        sandbox::session_options options = daemon_options();
        options.root_dir = dir;
        sandbox::daemon_session first(options);
        try {
            sandbox::daemon_session second(options);
            ADD_FAILURE() << "a second session took the same root";
        } catch (const std::runtime_error& refusal) {
            EXPECT_EQ(std::string(refusal.what()),
                      std::string(dir) + " is the root of another session already");
        }
        EXPECT_EQ(inside_text(first,
                              [] {
                                  struct stat channel {};
                                  return std::string(stat("/dev/smd8", &channel) == 0 &&
                                                             S_ISCHR(channel.st_mode)
                                                         ? "channel in place"
                                                         : "channel gone");
                              }),
                  "channel in place");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

namespace {

// Every link of the daemon's process that leads to a file or directory
// (descriptors, mapped files, its executable, working directory and root)
// must lead into the root itself, to something read-only, or to a sealed
// memory file: never to a host file that could be written. Judged without
// writing anything.
std::string writable_links_of_the_daemon() {
    struct stat root {};
    if (stat("/", &root) != 0) {
        return "cannot stat the root\n";
    }
    std::vector<std::string> links = {"/proc/1/exe", "/proc/1/cwd", "/proc/1/root"};
    for (const char* dir : {"/proc/1/fd", "/proc/1/map_files"}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            links.push_back(entry.path().string());
        }
    }
    std::string out;
    for (const std::string& link : links) {
        const int fd = open(link.c_str(), O_PATH | O_CLOEXEC);
        struct stat st {};
        struct statvfs fs {};
        if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            if (fd >= 0) {
                close(fd);
            }
            continue; // pipes, ptys and links that do not open are no host files
        }
        const int readable = open(link.c_str(), O_RDONLY | O_CLOEXEC);
        const int seals = readable >= 0 ? fcntl(readable, F_GET_SEALS) : -1;
        const bool sealed =
            seals >= 0 && (seals & F_SEAL_WRITE) != 0 && (seals & F_SEAL_SHRINK) != 0;
        const bool read_only = fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
        const bool inside = st.st_dev == root.st_dev;
        if (!sealed && !read_only && !inside) {
            out += link + " leads to a writable file or directory outside the root\n";
        }
        if (readable >= 0) {
            close(readable);
        }
        close(fd);
    }
    return out;
}

TEST(SealedRoot, NoLinkOfTheDaemonsProcessLeadsToAWritableHostFile) {
    for (const bool wrapped : {false, true}) {
        sandbox::session_options options = daemon_options();
        if (wrapped) {
            options.wrapper.insert(options.wrapper.begin(), "env");
        }
        sandbox::daemon_session session(options);
        EXPECT_EQ(inside_text(session, writable_links_of_the_daemon), "")
            << (wrapped ? "through a wrapper" : "run directly");
    }
}

} // namespace

namespace {

std::string key_payload(long key) {
    char payload[64] = {};
    const long size = syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload - 1);
    return size < 0 ? std::string("(unreadable: ") + strerror(errno) + ")"
                    : std::string(payload, static_cast<size_t>(size));
}

// The probe's lines, run in the daemon's place directly and through a
// wrapper: nothing that would leave the root works with these credentials,
// no key of the operator's session keyring is found, changed or added to,
// no set-id mode is set, and a call outside the daemon's list ends it.
TEST(SealedRoot, TheDaemonsCredentialsMountNothingAndReachNoInodeOutsideTheRoot) {
    // A session keyring of this test's own, holding a key as an operator's
    // would (a token, say).
    ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "remotefs-e2e-operator"), 0)
        << strerror(errno);
    const long host_key = syscall(SYS_add_key, "user", "remotefs-e2e-host-key", "host payload", 12,
                                  KEY_SPEC_SESSION_KEYRING);
    ASSERT_GE(host_key, 0) << strerror(errno);
    for (const bool wrapped : {false, true}) {
        sandbox::session_options options;
        options.daemon_path = REMOTEFS_CREDENTIAL_PROBE;
        options.environment = {"HOST_KEY=" + std::to_string(host_key)};
        if (wrapped) {
            options.wrapper = {"env"};
        }
        sandbox::daemon_session session(options);
        ASSERT_NE(session.wait_for_stdout("probe done\n", 0, 20s), std::string::npos)
            << shown(session.stdout_text());
        EXPECT_EQ(session.stdout_text(),
                  std::string("remount /usr read-write: Operation not permitted\n"
                              "mount a tmpfs: Operation not permitted\n"
                              "mount a proc: Operation not permitted\n"
                              "write under /proc/sys: Read-only file system\n"
                              "name_to_handle_at /usr: Operation not permitted\n"
                              "open_by_handle_at through /usr: Operation not permitted\n"
                              "CapInh:\t0000000000000000\n"
                              "CapPrm:\t0000000000000006\n"
                              "CapEff:\t0000000000000006\n"
                              "CapBnd:\t0000000000000006\n"
                              "CapAmb:\t0000000000000000\n"
                              "NoNewPrivs:\t1\n"
                              "find the host key in the session keyring: Operation not permitted\n"
                              "update the host key: Operation not permitted\n"
                              "add a key to the session keyring: Operation not permitted\n"
                              "/proc/keys: 0 lines\n"
                              "chmod 06755: Operation not permitted\n"
                              "fchmod 04755: Operation not permitted\n"
                              "fchmodat 02755: Operation not permitted\n") +
                      // The daemon itself never changes a mode; a wrapper may.
                      (wrapped ? "chmod 0700: done\n" : "chmod 0700: Operation not permitted\n") +
                      "probe done\n")
            << (wrapped ? "through a wrapper" : "run directly");
        // None of the namespaces that hold the host's users, sockets, shared
        // memory, host name or cgroups is the daemon's.
        std::string shared;
        for (const char* kind : {"user", "net", "ipc", "uts", "cgroup", "mnt", "pid"}) {
            struct stat own {
            }, daemons{};
            const std::string daemon_ns =
                "/proc/" + std::to_string(session.daemon_pid()) + "/ns/" + kind;
            if (stat(("/proc/self/ns/" + std::string(kind)).c_str(), &own) != 0 ||
                stat(daemon_ns.c_str(), &daemons) != 0 || own.st_ino == daemons.st_ino) {
                shared += std::string(kind) + " ";
            }
        }
        EXPECT_EQ(shared, "") << "namespaces the daemon shares with the host";
        EXPECT_EQ(key_payload(host_key), "host payload");
        const size_t shown_so_far = session.stdout_text().size();
        send_bytes(session, {'x'});
#ifdef REMOTEFS_SANITIZED_DAEMON
        const bool listed = false; // a sanitizer's runtime needs calls beyond the list
#else
        const bool listed = !wrapped;
#endif
        if (!listed) {
            EXPECT_NE(
                session.wait_for_stdout("a call the daemon never makes: done\n", shown_so_far, 10s),
                std::string::npos);
        } else {
            EXPECT_EQ(session.wait_exit(10s), 128 + SIGSYS) << shown(session.stdout_text());
        }
    }
}

std::string read_through_the_daemon(peer::client& client, const std::string& path) {
    const int32_t fd = client.open(path, O_RDONLY, 0);
    if (fd < 0) {
        return "(does not open)";
    }
    std::string text;
    for (int reads = 0; reads < 4096; ++reads) {
        const auto got = client.read(fd, 1024);
        if (!got.ok() || got.value.empty()) {
            break;
        }
        text.append(got.value.begin(), got.value.end());
    }
    client.close(fd);
    return text;
}

// What a client reaches through the protocol alone: the socket table of the
// daemon's own network namespace, in which no host socket is, and no kernel
// log.
TEST(SealedRoot, ThroughTheProtocolNoHostSocketIsListedAndTheKernelLogDoesNotOpen) {
    // A socket of the host's network namespace, under a name of its own.
    const std::string name = "remotefs-e2e-host-socket-" + std::to_string(getpid());
    const int host_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(host_socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size()); // abstract: nothing on disk
    ASSERT_EQ(bind(host_socket, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(listen(host_socket, 1), 0);
    const std::string host_table = read_file("/proc/net/unix");
    ASSERT_NE(host_table.find(name), std::string::npos) << "the host's own table lists it";

    sandbox::daemon_session session(daemon_options());
    peer::client client(session.channel());
    client.set_idle_hook([&session] { session.stdout_text(); });
    const std::string table = read_through_the_daemon(client, "/proc/net/unix");
    EXPECT_EQ(table.compare(0, 4, "Num "), 0) << table;
    EXPECT_EQ(table.find(name), std::string::npos) << table;
    EXPECT_EQ(client.open("/proc/kmsg", O_RDONLY, 0), -1);
    close(host_socket);
}

// With --root DIR the daemon's files lie on the host's own file system: one
// it creates set-user-ID and set-group-ID must not be a set-id file of the
// host's root, neither as created nor after a write.
TEST(SealedRoot, NoFileTheDaemonCreatesInTheUsersRootIsSetIdRoot) {
    char dir[] = "/tmp/remotefs-e2e-setid-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const auto describe = [&dir](const char* name) {
        struct stat st {};
        const std::string path = std::string(dir) + "/cache/ufs/" + name;
        if (stat(path.c_str(), &st) != 0) {
            return std::string(name) + ": missing\n";
        }
        const bool set_id = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
        return std::string(name) + ": " +
               (set_id && (st.st_uid == 0 || st.st_gid == 0) ? "set-id, of root"
                                                             : "no set-id root") +
               "\n";
    };
    std::string report;
    {
        sandbox::session_options options = daemon_options();
        options.root_dir = dir;
        sandbox::daemon_session session(options);
        peer::client client(session.channel());
        client.set_idle_hook([&session] { session.stdout_text(); });
        const int32_t created =
            client.open("/cache/ufs/created", O_WRONLY | O_CREAT | O_TRUNC, 06755);
        EXPECT_GE(created, 0);
        client.close(created);
        report += describe("created");
        const int32_t written =
            client.open("/cache/ufs/written", O_WRONLY | O_CREAT | O_TRUNC, 06755);
        EXPECT_GE(written, 0);
        EXPECT_TRUE(client.write(written, peer::bytes{'#', '!'}).ok());
        client.close(written);
        report += describe("written");
        // A later write through a new descriptor.
        const int32_t again = client.open("/cache/ufs/created", O_WRONLY, 0);
        EXPECT_TRUE(client.write(again, peer::bytes{'x'}).ok());
        client.close(again);
        report += describe("created");
    }
    EXPECT_EQ(report,
              "created: no set-id root\nwritten: no set-id root\ncreated: no set-id root\n");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

namespace {

// The record of the mount points a session made lies in DIR, which the peer
// writes: a record the peer forged before its session was killed must not
// make the next session remove the user's own entries.
TEST(SealedRoot, APeerCannotForgeTheRecordOfTheMountPoints) {
    char dir[] = "/tmp/remotefs-e2e-forged-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The user's own: a link named bin and an empty directory named tmp,
    // both names of mount points a session would make.
    ASSERT_EQ(symlink("usr/bin", (std::string(dir) + "/bin").c_str()), 0);
    ASSERT_EQ(mkdir((std::string(dir) + "/tmp").c_str(), 0755), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string attempts;
        {
            sandbox::session_options options = daemon_options();
            options.root_dir = dir;
            sandbox::daemon_session session(options);
            peer::client client(session.channel());
            client.set_idle_hook([&session] { session.stdout_text(); });
            const std::string marker = std::string("/") + sandbox::SCAFFOLD_MARKER;
            const int32_t fd = client.open(marker, O_WRONLY | O_TRUNC, 0);
            attempts +=
                "overwrite: " +
                std::string(
                    fd >= 0 &&
                            client.write(fd, peer::bytes{'b', 'i', 'n', '\n', 't', 'm', 'p', '\n'})
                                .ok()
                        ? "done"
                        : "refused") +
                "\n";
            attempts +=
                std::string("remove: ") + (client.remove(marker).ok() ? "done" : "refused") + "\n";
            const int32_t other = client.open("/forged", O_WRONLY | O_CREAT, 0644);
            client.write(other, peer::bytes{'b', 'i', 'n', '\n', 't', 'm', 'p', '\n'});
            client.close(other);
            attempts += std::string("replace: ") +
                        (client.move("/forged", marker).ok() ? "done" : "refused") + "\n";
            if (write(report[1], attempts.data(), attempts.size()) !=
                static_cast<ssize_t>(attempts.size())) {
                _exit(1);
            }
            close(report[1]);
            pause(); // killed here, before it can clean up
        }
        _exit(0);
    }
    close(report[1]);
    std::string attempts;
    char chunk[256];
    for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) > 0;) {
        attempts.append(chunk, static_cast<size_t>(got));
    }
    close(report[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(attempts, "overwrite: refused\nremove: refused\nreplace: refused\n");
    {
        sandbox::session_options options = daemon_options();
        options.root_dir = dir;
        sandbox::daemon_session session(options);
    }
    struct stat st {};
    EXPECT_TRUE(lstat((std::string(dir) + "/bin").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        << "the user's link bin is gone";
    EXPECT_TRUE(lstat((std::string(dir) + "/tmp").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        << "the user's directory tmp is gone";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

namespace {

// A directory of this test's own in /tmp, removed at the end.
class scratch_dir {
  public:
    explicit scratch_dir(const char* name) : path_(std::string("/tmp/") + name + "-XXXXXX") {
        if (mkdtemp(path_.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
    }
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Entries of an environment block ("A=1\0B=2\0"), a sanitizer's options left
// out (the session passes them, for a sanitizer build's daemon).
std::vector<std::string> environment_entries(const std::string& block) {
    std::vector<std::string> entries;
    for (size_t from = 0; from < block.size();) {
        size_t end = block.find('\0', from);
        if (end == std::string::npos) {
            end = block.size();
        }
        const std::string entry = block.substr(from, end - from);
        if (entry.rfind("ASAN_OPTIONS=", 0) != 0 && entry.rfind("UBSAN_OPTIONS=", 0) != 0 &&
            entry.rfind("LSAN_OPTIONS=", 0) != 0) {
            entries.push_back(entry);
        }
        from = end + 1;
    }
    return entries;
}

// Through the protocol alone, a peer reads the daemon's environment and its
// mount tables: the operator's variables must not be there, nor the host
// path of a --root DIR (mountinfo's root column names it for a bind).
TEST(SealedRoot, TheDaemonsEnvironmentAndMountTablesNameNothingOfTheOperatorOrTheHost) {
    const scratch_dir dir("remotefs-e2e-host-path");
    const std::string dir_name = dir.path().substr(dir.path().rfind('/') + 1);
    setenv("REMOTEFS_E2E_OPERATOR_TOKEN", "operator-secret", 1);
    for (const bool user_root : {false, true}) {
        sandbox::session_options options = daemon_options();
        if (user_root) {
            options.root_dir = dir.path();
        }
        sandbox::daemon_session session(options);
        peer::client client(session.channel());
        client.set_idle_hook([&session] { session.stdout_text(); });
        const char* where = user_root ? "with --root DIR" : "on a tmpfs";
        const std::string environment = read_through_the_daemon(client, "/proc/1/environ");
        if (options.wrapper.empty()) {
            EXPECT_EQ(
                environment_entries(environment),
                std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"})
                << where;
        }
        EXPECT_EQ(environment.find("operator-secret"), std::string::npos) << where;
        for (const char* table :
             {"/proc/1/mountinfo", "/proc/self/mountinfo", "/proc/thread-self/mountinfo",
              "/proc/1/task/1/mountinfo", "/proc/1/mounts", "/proc/1/mountstats"}) {
            const std::string text = read_through_the_daemon(client, table);
            EXPECT_EQ(text.find(dir_name), std::string::npos) << table << " " << where << ":\n"
                                                              << text;
        }
        // The table the daemon's card guard reads is still there.
        EXPECT_NE(read_through_the_daemon(client, "/proc/mounts").find(" /usr "), std::string::npos)
            << where;
    }
    unsetenv("REMOTEFS_E2E_OPERATOR_TOKEN");
}

// DIR lies on the host's disk: inside, no set-id program there counts and no
// device node there opens.
TEST(SealedRoot, TheUsersRootIsMountedNosuidAndNodevInside) {
    const scratch_dir dir("remotefs-e2e-nosuid");
    sandbox::session_options options = daemon_options();
    options.root_dir = dir.path();
    sandbox::daemon_session session(options);
    EXPECT_EQ(inside_text(session,
                          [] {
                              struct statvfs info {};
                              if (statvfs("/", &info) != 0) {
                                  return std::string("statvfs failed");
                              }
                              return std::string((info.f_flag & ST_NOSUID) != 0 ? "nosuid"
                                                                                : "suid") +
                                     ((info.f_flag & ST_NODEV) != 0 ? ",nodev" : ",dev");
                          }),
              "nosuid,nodev");
}

// What a descriptor's standard error holds while `run` runs.
std::string standard_error_of(const std::function<void()>& run) {
    fflush(stderr);
    const int capture = memfd_create("stderr", MFD_CLOEXEC);
    const int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    run();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return take_memory_text(capture);
}

// Through the protocol a peer can still make an empty set-id file (open with
// mode 06755; a write clears the bits): the session's end finds it, clears
// its bits and says so.
TEST(SealedRoot, ASetIdFileLeftInTheUsersRootIsClearedAndNamedAtTheEnd) {
    const scratch_dir dir("remotefs-e2e-setid-left");
    const std::string error = standard_error_of([&dir] {
        sandbox::session_options options = daemon_options();
        options.root_dir = dir.path();
        sandbox::daemon_session session(options);
        peer::client client(session.channel());
        client.set_idle_hook([&session] { session.stdout_text(); });
        ASSERT_TRUE(client.mkdir("/cache/ufs/deep").ok());
        const int32_t fd = client.open("/cache/ufs/deep/setid", O_WRONLY | O_CREAT, 06755);
        ASSERT_GE(fd, 0);
        client.close(fd);
    });
    const std::string file = dir.path() + "/cache/ufs/deep/setid";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0U) << std::oct << st.st_mode;
    EXPECT_NE(error.find("throw-away root: WARNING: " + file +
                         " was left set-user-ID or "
                         "set-group-ID by the session; its set-id bits are cleared\n"),
              std::string::npos)
        << error;
}

// The card and the tmpfs root have sizes of their own, 512 MiB unless the
// session says otherwise; never half the host's memory.
TEST(SealedRoot, TheCardAndTheRootHaveTheSizesTheSessionGives) {
    const auto sizes = [](sandbox::daemon_session& session) {
        return inside_text(session, [] {
            std::string out;
            for (const char* path : {"/", "/media/sdcard"}) {
                struct statvfs info {};
                if (statvfs(path, &info) != 0) {
                    return std::string("statvfs failed");
                }
                out += std::string(path) + " " +
                       std::to_string(static_cast<uint64_t>(info.f_blocks) * info.f_frsize >> 20) +
                       " MiB\n";
            }
            return out;
        });
    };
    {
        sandbox::daemon_session session(daemon_options());
        session.insert_card();
        EXPECT_EQ(sizes(session), "/ 512 MiB\n/media/sdcard 512 MiB\n");
    }
    {
        sandbox::session_options options = daemon_options();
        options.root_size = "64m";
        options.card_size = "32m";
        sandbox::daemon_session session(options);
        session.insert_card();
        EXPECT_EQ(sizes(session), "/ 64 MiB\n/media/sdcard 32 MiB\n");
        session.eject_card();
        session.insert_card("16m");
        EXPECT_EQ(sizes(session), "/ 64 MiB\n/media/sdcard 16 MiB\n");
    }
    sandbox::session_options wrong = daemon_options();
    wrong.root_size = "lots";
    try {
        sandbox::daemon_session session(wrong);
        ADD_FAILURE() << "a root size of \"lots\" was taken";
    } catch (const std::runtime_error& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "the root's size \"lots\" is not a size (a number with k, m or g)");
    }
}

// A peer that writes without end into a --root DIR: once the session has
// added its bound (root_size) the directory turns read-only inside, or, with
// a file open for writing (the kernel then refuses that), the daemon is
// ended; either way the rest of DIR's file system stays free. Both ways: one
// growing file (always open), and many small files closed in turn.
TEST(SealedRoot, APeerCannotFillTheHostsDiskThroughTheUsersRoot) {
    constexpr uint64_t BOUND = 4 << 20;
    constexpr uint64_t TRIED = 128 << 20; // what the peer would write
    for (const bool one_file : {true, false}) {
        const scratch_dir dir("remotefs-e2e-bound");
        const char* how = one_file ? "one growing file" : "many small files";
        uint64_t written = 0;
        bool refused = false;
        std::string after;
        const std::string error = standard_error_of([&] {
            sandbox::session_options options = daemon_options();
            options.root_dir = dir.path();
            options.root_size = "4m";
            sandbox::daemon_session session(options);
            peer::client client(session.channel());
            client.set_idle_hook([&session] { session.stdout_text(); });
            const peer::bytes chunk(RFS_MAX_PACKET_DATA, 'x');
            try {
                for (int file = 0; written < TRIED && !refused; ++file) {
                    const int32_t fd =
                        client.open("/cache/ufs/fill-" + std::to_string(one_file ? 0 : file),
                                    O_WRONLY | O_CREAT, 0644);
                    refused = fd < 0;
                    // 64 KiB per small file; the one file takes it all.
                    for (int piece = 0; !refused && written < TRIED && (one_file || piece < 44);
                         ++piece) {
                        const auto done = client.write(fd, chunk);
                        refused = !done.ok() || done.value != static_cast<int32_t>(chunk.size());
                        written +=
                            done.ok() && done.value > 0 ? static_cast<uint64_t>(done.value) : 0;
                    }
                    if (!refused) {
                        client.close(fd);
                    }
                }
            } catch (const std::exception&) {
                refused = true; // the daemon was ended: no reply
            }
            EXPECT_TRUE(session.root_bound_reached()) << how;
            if (!session.running()) {
                after = "daemon ended";
            } else {
                // Still served, on a directory that takes nothing more.
                after = std::string(client.stat("/cache/ufs").ok() ? "served" : "not served") +
                        ", new file " +
                        (client.open("/cache/ufs/more", O_WRONLY | O_CREAT, 0644) < 0 ? "refused"
                                                                                      : "made");
            }
        });
        EXPECT_TRUE(refused) << how << ": " << written << " bytes written";
        EXPECT_GT(written, BOUND / 2) << how;
        if (one_file) {
            EXPECT_EQ(after, "daemon ended");
            EXPECT_NE(error.find("a file was open for writing, so the daemon was ended"),
                      std::string::npos)
                << error;
        } else {
            EXPECT_TRUE(after == "daemon ended" || after == "served, new file refused") << after;
            EXPECT_NE(error.find("throw-away root: WARNING: the session added more than its bound"),
                      std::string::npos)
                << error;
        }
    }
}

} // namespace
