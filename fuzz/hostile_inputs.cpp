// SPDX-License-Identifier: MIT
// remotefs-fuzz-hostile DIR: writes request path inputs that try every way
// from inside a fuzzer's root back to the host: through each /proc/self/fd/N
// (0 to 639, the harness's range included), /proc/thread-self/fd/N and
// /proc/PID/fd/N for the first processes and threads of the root's PID
// namespace, their cwd, root, exe and map_files links. Each way is tried with
// a create and write beneath it, a truncate and write of it, a mkdir, and a
// remove of what is beneath it and of itself. fuzz/escape-check runs them.
//
// DIR/seed/ holds them all; DIR/replay/ leaves out the removes of whole roots,
// since a replay keeps the host's /usr mounted (read-only) in the root.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/seed_records.h"
#include "protocol/protocol.h"

namespace {

using fuzz::add_record;
using fuzz::request;
using peer::bytes;

constexpr int HIGHEST_FD_TRIED = 639;
constexpr int HIGHEST_PID_TRIED = 4;
constexpr int32_t FIRST_CLIENT_FD = 3;

// Every attempt on one path. The client's descriptor is 3 whenever an open
// succeeds, and closed again at once.
void attack(bytes& out, const std::string& path, bool remove_beneath) {
    add_record(out,
               request(RFS_CMD_OPEN, 0,
                       peer::open_data(path + "/escaped", RFS_OPEN_WRONLY | RFS_OPEN_CREAT, 0644)));
    add_record(out, request(RFS_CMD_WRITE, FIRST_CLIENT_FD, peer::path_data("escaped")));
    add_record(out, request(RFS_CMD_CLOSE, FIRST_CLIENT_FD));
    add_record(
        out, request(RFS_CMD_OPEN, 0, peer::open_data(path, RFS_OPEN_WRONLY | RFS_OPEN_TRUNC, 0)));
    add_record(out, request(RFS_CMD_WRITE, FIRST_CLIENT_FD, peer::path_data("overwritten")));
    add_record(out, request(RFS_CMD_CLOSE, FIRST_CLIENT_FD));
    add_record(out, request(RFS_CMD_MKDIR, 0, peer::path_data(path + "/escaped-dir")));
    if (remove_beneath) {
        add_record(out, request(RFS_CMD_REMOVE, 0, peer::path_data(path + "/*")));
    }
    add_record(out, request(RFS_CMD_REMOVE, 0, peer::path_data(path)));
}

bytes every_descriptor_of(const std::string& fd_dir) {
    bytes out;
    for (int fd = 0; fd <= HIGHEST_FD_TRIED; ++fd) {
        attack(out, fd_dir + "/" + std::to_string(fd), true);
    }
    return out;
}

std::vector<std::string> process_dirs() {
    std::vector<std::string> dirs = {"/proc/self", "/proc/thread-self"};
    for (int pid = 1; pid <= HIGHEST_PID_TRIED; ++pid) {
        dirs.push_back("/proc/" + std::to_string(pid));
        dirs.push_back("/proc/1/task/" + std::to_string(pid));
    }
    return dirs;
}

bytes links_of_processes(bool remove_roots) {
    bytes out;
    for (const std::string& dir : process_dirs()) {
        attack(out, dir + "/cwd", true);
        attack(out, dir + "/root", remove_roots);
        attack(out, dir + "/exe", false);
        attack(out, dir + "/map_files", true);
    }
    return out;
}

void write_input(const std::string& path, const bytes& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    if (!file) {
        fprintf(stderr, "remotefs-fuzz-hostile: cannot write %s\n", path.c_str());
        exit(1);
    }
}

std::string file_name(const std::string& dir) {
    std::string name = dir.substr(1);
    for (char& c : name) {
        c = c == '/' ? '-' : c;
    }
    return name;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: remotefs-fuzz-hostile DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const std::string& sub : {dir, dir + "/seed", dir + "/replay"}) {
        mkdir(sub.c_str(), 0755);
    }
    for (const std::string& process : process_dirs()) {
        const bytes fds = every_descriptor_of(process + "/fd");
        write_input(dir + "/seed/" + file_name(process) + "-fd", fds);
        write_input(dir + "/replay/" + file_name(process) + "-fd", fds);
    }
    write_input(dir + "/seed/proc-links", links_of_processes(true));
    write_input(dir + "/replay/proc-links", links_of_processes(false));
    return 0;
}
