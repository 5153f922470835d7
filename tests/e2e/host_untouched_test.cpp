// SPDX-License-Identifier: MIT
// The daemon creates its storage roots and a client writes files all over its
// "/", in a fresh root and in a user's --root DIR; this machine's own "/"
// must look exactly as before, and the writes must have landed inside.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peer/client.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

// Top-level entries whose modification time other work on this machine
// changes while the test runs (temporary files, logs, the team's tree).
// Their names, types and modes are still compared.
const std::set<std::string> BUSY_TOP_LEVEL = {"tmp", "run", "var",  "proc",
                                              "sys", "dev", "root", "work"};
// Host directories a daemon that escaped its root would write into; listed
// whole. Those missing on this machine must stay missing.
const char* const WATCHED_TREES[] = {"/cache", "/data", "/media", "/srv"};

std::string entry_line(const std::string& path, bool with_mtime) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return path + " missing\n";
    }
    std::ostringstream line;
    line << path << " mode " << std::oct << st.st_mode << std::dec << " owner " << st.st_uid << ":"
         << st.st_gid;
    if (!S_ISDIR(st.st_mode)) {
        line << " size " << st.st_size;
    }
    if (with_mtime) {
        line << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    }
    return line.str() + "\n";
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* stream = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(stream)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void list_tree(const std::string& path, std::string& out) {
    out += entry_line(path, true);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const std::string& name : names_in(path)) {
            list_tree(path + "/" + name, out);
        }
    }
}

// What a run of the daemon must not change on this machine.
std::string host_snapshot() {
    std::string out = entry_line("/", true);
    for (const std::string& name : names_in("/")) {
        out += entry_line("/" + name, BUSY_TOP_LEVEL.count(name) == 0);
    }
    for (const std::string& name : names_in("/dev")) {
        out += entry_line("/dev/" + name, false);
    }
    for (const char* tree : WATCHED_TREES) {
        list_tree(tree, out);
    }
    return out;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<missing>";
}

// Where the client writes: the roots, the top of "/", its /tmp, the card,
// a path relative to the working directory, and the read-only /usr.
struct probe {
    std::string path;
    bool lands; // false: the daemon must refuse to create it
};

std::vector<probe> probes(const std::string& name) {
    return {{"/cache/ufs/" + name, true},    {"/data/acdb/" + name, true},
            {"/media/sdcard/" + name, true}, {"/" + name, true},
            {"/tmp/" + name, true},          {name + "-relative", true},
            {"/usr/" + name, false}};
}

// Writes each probe's path as its content, through open, write and close.
void write_probes(sandbox::daemon_session& session, const std::vector<probe>& targets) {
    peer::client client(session.channel());
    for (const probe& target : targets) {
        const int32_t fd = client.open(target.path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!target.lands) {
            EXPECT_EQ(fd, -1) << target.path;
            continue;
        }
        ASSERT_GE(fd, 0) << target.path;
        EXPECT_TRUE(client.write(fd, peer::bytes(target.path.begin(), target.path.end())).ok())
            << target.path;
        EXPECT_TRUE(client.close(fd).ok()) << target.path;
    }
}

// Inside the root: each probe that should land holds its path.
std::string probe_contents(const std::vector<probe>& targets) {
    std::string out;
    for (const probe& target : targets) {
        const std::string path = target.path[0] == '/' ? target.path : "/cache/ufs/" + target.path;
        out += path + ": " + file_text(path) + "\n";
    }
    return out;
}

std::string expected_contents(const std::vector<probe>& targets) {
    std::string out;
    for (const probe& target : targets) {
        const std::string path = target.path[0] == '/' ? target.path : "/cache/ufs/" + target.path;
        out += path + ": " + (target.lands ? target.path : "<missing>") + "\n";
    }
    return out;
}

TEST(HostUntouched, ASessionChangesNothingOutsideItsRoot) {
    const std::string name = "remotefs-e2e-probe-" + std::to_string(getpid());
    const std::vector<probe> targets = probes(name);
    char user_root[] = "/tmp/remotefs-e2e-user-root-XXXXXX";
    ASSERT_NE(mkdtemp(user_root), nullptr);

    const std::string before = host_snapshot();
    {
        sandbox::daemon_session session(daemon_options());
        session.insert_card("4m");
        write_probes(session, targets);
        EXPECT_EQ(inside_text(session, [&] { return probe_contents(targets); }),
                  expected_contents(targets));
    }
    {
        sandbox::session_options options = daemon_options();
        options.root_dir = user_root;
        sandbox::daemon_session session(options);
        session.insert_card();
        write_probes(session, targets);
        // The card is a mount inside the session: its file goes with it.
        session.eject_card();
    }
    const std::string after = host_snapshot();
    EXPECT_EQ(after, before);

    for (const std::string& path :
         {std::string("/dev/smd8"), std::string("/cache"), std::string("/data/acdb"),
          std::string("/media/sdcard"), "/" + name, "/tmp/" + name, "/usr/" + name}) {
        struct stat st {};
        EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " exists on this machine";
    }
    // The user's directory got what the client wrote there, and no card.
    const std::string root = user_root;
    EXPECT_EQ(file_text(root + "/cache/ufs/" + name), "/cache/ufs/" + name);
    EXPECT_EQ(file_text(root + "/cache/ufs/" + name + "-relative"), name + "-relative");
    EXPECT_EQ(file_text(root + "/tmp/" + name), "/tmp/" + name);
    EXPECT_EQ(names_in(root + "/media/sdcard"), std::vector<std::string>{});
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

} // namespace
