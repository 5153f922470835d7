#include "peer/tool/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "paths/path_rules.h"
#include "peer/describe.h"
#include "peer/hex.h"
#include "peer/protocol_error.h"
#include "peer/tool/progress_bar.h"
#include "peer/tool/text_format.h"

namespace peer_tool {
namespace {

using args_t = std::vector<std::string>;

// The flag numbers travel untranslated to the board's open(), which is
// Linux: this host's <fcntl.h> values are the board's.
constexpr uint32_t REMOTE_READ_ONLY = O_RDONLY;

// After the last byte, how long raw waits for more before it prints.
constexpr std::chrono::milliseconds RAW_QUIET{50};

void say_failure(const std::string& line) {
    fflush(stdout);
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

bool fail(const std::string& operation, const std::string& subject, const std::string& reason) {
    say_failure(operation + (subject.empty() ? "" : " " + subject) + ": " + reason);
    return false;
}

bool usage(const char* text) {
    return fail("usage", "", text);
}

bool is_card_path(const std::string& path) {
    return path.compare(0, sizeof SD_ROOT_PREFIX - 1, SD_ROOT_PREFIX) == 0;
}

// "failed (status -1)", with the likely reason when the path is on a card
// that this tool has not inserted.
bool fail_status(tool_context& context, const std::string& operation, const std::string& path,
                 int8_t status) {
    std::string reason = "failed (status " + std::to_string(status) + ")";
    if (context.session != nullptr && !context.card_inserted && is_card_path(path)) {
        reason += "; no card is inserted";
    }
    return fail(operation, path, reason);
}

std::string joined(const args_t& words, size_t from, const char* separator = " ") {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        text += (i == from ? "" : separator) + words[i];
    }
    return text;
}

std::string join_remote(const std::string& dir, const std::string& name) {
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
}

// An absolute remote path for an argument, within the service's limit.
bool remote_path(tool_context& context, const std::string& operation, const std::string& arg,
                 std::string& out) {
    out = arg.empty() ? context.remote_cwd : arg[0] == '/' ? arg : context.remote_cwd + arg;
    if (out.size() > PATH_ARG_MAX) {
        return fail(operation, out,
                    "the path has " + std::to_string(out.size()) +
                        " bytes, the service takes at most " + std::to_string(PATH_ARG_MAX));
    }
    return true;
}

// Splits a leading "-a" (resume) off a transfer's arguments.
bool take_resume_flag(args_t& rest) {
    const auto flag = std::find(rest.begin(), rest.end(), "-a");
    if (flag == rest.end()) {
        return false;
    }
    rest.erase(flag);
    return true;
}

bool local_is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// ---- remote queries -------------------------------------------------------

bool cmd_ls(tool_context& context, const args_t& words) {
    bool long_format = false;
    args_t rest;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-l") {
            long_format = true;
        } else if (words[i].size() > 1 && words[i][0] == '-') {
            return usage("ls [-l] [DIR]");
        } else {
            rest.push_back(words[i]);
        }
    }
    if (rest.size() > 1) {
        return usage("ls [-l] [DIR]");
    }
    std::string dir;
    if (!remote_path(context, "ls", rest.empty() ? "" : rest[0], dir)) {
        return false;
    }
    peer::value_reply<std::vector<peer::list_entry>> walk = context.client.list(dir);
    if (!walk.ok()) {
        return fail_status(context, "ls", dir, walk.status);
    }
    std::sort(walk.value.begin(), walk.value.end(),
              [](const peer::list_entry& a, const peer::list_entry& b) { return a.name < b.name; });
    for (const peer::list_entry& entry : walk.value) {
        if (!long_format) {
            printf("%s\n", entry.name.c_str());
            continue;
        }
        // A listing entry carries no type or mode; stat tells them.
        std::string mode = "??????????";
        const std::string path = join_remote(dir, entry.name);
        if (path.size() <= PATH_ARG_MAX) {
            const peer::value_reply<peer::stat_record> info = context.client.stat(path);
            if (info.ok()) {
                mode = mode_string(info.value.mode);
            }
        }
        printf("%s %10u %s %s\n", mode.c_str(), entry.size, format_time(entry.mtime).c_str(),
               entry.name.c_str());
    }
    return true;
}

bool cmd_cd(tool_context& context, const args_t& words) {
    if (words.size() > 2) {
        return usage("cd [DIR]");
    }
    std::string target = UFS_ROOT;
    if (words.size() == 2 && !remote_path(context, "cd", words[1], target)) {
        return false;
    }
    const peer::value_reply<std::string> moved = context.client.chdir(target);
    if (!moved.ok()) {
        return fail_status(context, "cd", target, moved.status);
    }
    // The reply is the service's getcwd() with '/' appended: "//" for the root.
    std::string cwd = moved.value == "//" ? "/" : moved.value;
    if (cwd.empty() || cwd.back() != '/') {
        cwd += '/';
    }
    context.remote_cwd = cwd;
    return true;
}

bool cmd_pwd(tool_context& context, const args_t& words) {
    if (words.size() != 1) {
        return usage("pwd");
    }
    printf("%s\n", context.remote_cwd.c_str());
    return true;
}

bool cmd_stat(tool_context& context, const args_t& words) {
    std::string path;
    if (words.size() != 2) {
        return usage("stat PATH");
    }
    if (!remote_path(context, "stat", words[1], path)) {
        return false;
    }
    const peer::value_reply<peer::stat_record> reply = context.client.stat(path);
    if (!reply.ok()) {
        return fail_status(context, "stat", path, reply.status);
    }
    const peer::stat_record& s = reply.value;
    printf("  File: %s\n", path.c_str());
    printf("  Size: %-12u Blocks: %-8u IO Block: %-6u %s\n", s.size, s.blocks, s.blksize,
           file_type_name(s.mode).c_str());
    printf("Device: %xh  Inode: %-10u Links: %u", s.dev, s.ino, s.nlink);
    if (S_ISCHR(s.mode) || S_ISBLK(s.mode)) {
        printf("  Device type: %xh", s.rdev);
    }
    printf("\nAccess: (%04o/%s)  Uid: %u  Gid: %u\n", s.mode & 07777u, mode_string(s.mode).c_str(),
           s.uid, s.gid);
    printf("Access: %s\nModify: %s\nChange: %s\n", format_time(s.atime).c_str(),
           format_time(s.mtime).c_str(), format_time(s.ctime).c_str());
    return true;
}

bool cmd_df(tool_context& context, const args_t& words) {
    if (words.size() > 2) {
        return usage("df [PATH]");
    }
    std::string path;
    if (!remote_path(context, "df", words.size() == 2 ? words[1] : "", path)) {
        return false;
    }
    const peer::value_reply<peer::statfs_record> reply = context.client.statfs(path);
    if (!reply.ok()) {
        return fail_status(context, "df", path, reply.status);
    }
    const peer::statfs_record& fs = reply.value;
    const uint64_t size = fs.blocks * fs.bsize;
    const uint64_t used = (fs.blocks - std::min(fs.bfree, fs.blocks)) * fs.bsize;
    const uint64_t avail = fs.bavail * fs.bsize;
    // As df rounds it: the share of used in what a user could have, up.
    const uint64_t usable = used + avail;
    const uint64_t percent = usable == 0 ? 0 : (used * 100 + usable - 1) / usable;
    printf("%-9s %8s %8s %8s %4s %9s %9s  %s\n", "Type", "Size", "Used", "Avail", "Use%", "Inodes",
           "IFree", "Path");
    printf("%-9s %8s %8s %8s %3llu%% %9llu %9llu  %s\n", fs_type_name(fs.type).c_str(),
           human_size(size).c_str(), human_size(used).c_str(), human_size(avail).c_str(),
           static_cast<unsigned long long>(percent), static_cast<unsigned long long>(fs.files),
           static_cast<unsigned long long>(fs.ffree), path.c_str());
    return true;
}

bool cmd_exists(tool_context& context, const args_t& words) {
    std::string path;
    if (words.size() != 2) {
        return usage("exists PATH");
    }
    if (!remote_path(context, "exists", words[1], path)) {
        return false;
    }
    const peer::status_reply found = context.client.find(path);
    if (!found.ok()) {
        std::string reason = "not found (status " + std::to_string(found.status) + ")";
        if (context.session != nullptr && !context.card_inserted && is_card_path(path)) {
            reason += "; no card is inserted";
        }
        return fail("exists", path, reason);
    }
    printf("%s exists\n", path.c_str());
    return true;
}

bool cmd_size(tool_context& context, const args_t& words) {
    std::string path;
    if (words.size() != 2) {
        return usage("size PATH");
    }
    if (!remote_path(context, "size", words[1], path)) {
        return false;
    }
    const peer::value_reply<int32_t> size = context.client.path_fsize(path);
    if (!size.ok()) {
        return fail_status(context, "size", path, size.status);
    }
    // The value is the low 32 bits of the size.
    printf("%s: %u bytes\n", path.c_str(), static_cast<uint32_t>(size.value));
    return true;
}

// ---- transfers ------------------------------------------------------------

// "failed after N bytes: why; what the destination holds now".
bool transfer_failed(const char* operation, const std::string& path,
                     const peer::transfer_result& result) {
    std::string reason = result.interrupted ? "interrupted" : "failed";
    if (result.transferred > 0 || result.start > 0) {
        reason += " after " + std::to_string(result.start + result.transferred) + " bytes";
        if (result.interrupted && result.total > 0) {
            reason += " of " + std::to_string(result.total);
        }
    }
    if (!result.interrupted) {
        reason += ": " + result.failure;
    }
    if (!result.left.empty()) {
        reason += "; " + result.left;
    }
    return fail(operation, path, reason);
}

bool cmd_get(tool_context& context, const args_t& words) {
    args_t rest(words.begin() + 1, words.end());
    peer::transfer_options options;
    options.resume = take_resume_flag(rest);
    if (rest.empty() || rest.size() > 2) {
        return usage("get [-a] REMOTE [LOCAL]");
    }
    std::string remote;
    if (!remote_path(context, "get", rest[0], remote)) {
        return false;
    }
    std::string local = context.local.resolve(rest.size() == 2 ? rest[1] : base_name(remote));
    if (local_is_directory(local)) {
        local += "/" + base_name(remote);
    }
    peer::transfer_result result;
    {
        progress_bar bar(base_name(remote), context.progress_bars);
        options.progress = [&bar](const peer::transfer_progress& p) { bar.update(p); };
        result = peer::get_file(context.client, remote, local, options);
    }
    if (!result.ok) {
        return transfer_failed("get", remote, result);
    }
    printf("%s\n", transfer_summary("pulled", result).c_str());
    return true;
}

bool cmd_put(tool_context& context, const args_t& words) {
    args_t rest(words.begin() + 1, words.end());
    peer::transfer_options options;
    options.resume = take_resume_flag(rest);
    if (rest.empty() || rest.size() > 2) {
        return usage("put [-a] LOCAL [REMOTE]");
    }
    const std::string local = context.local.resolve(rest[0]);
    std::string remote;
    if (!remote_path(context, "put", rest.size() == 2 ? rest[1] : base_name(local), remote)) {
        return false;
    }
    // Into a directory, under the local name, as cp does.
    bool into_directory = remote.back() == '/';
    if (!into_directory && rest.size() == 2) {
        const peer::value_reply<peer::stat_record> target = context.client.stat(remote);
        into_directory = target.ok() && S_ISDIR(target.value.mode);
    }
    if (into_directory &&
        !remote_path(context, "put", join_remote(remote, base_name(local)), remote)) {
        return false;
    }
    peer::transfer_result result;
    {
        progress_bar bar(base_name(local), context.progress_bars);
        options.progress = [&bar](const peer::transfer_progress& p) { bar.update(p); };
        result = peer::put_file(context.client, local, remote, options);
    }
    if (!result.ok) {
        return transfer_failed("put", remote, result);
    }
    printf("%s\n", transfer_summary("pushed", result).c_str());
    return true;
}

bool cmd_cat(tool_context& context, const args_t& words) {
    std::string path;
    if (words.size() != 2) {
        return usage("cat PATH");
    }
    if (!remote_path(context, "cat", words[1], path)) {
        return false;
    }
    const int32_t fd = context.client.open(path, REMOTE_READ_ONLY, 0);
    if (fd < 0) {
        return fail_status(context, "cat", path, STATUS_FAILED);
    }
    bool ok = true;
    for (;;) {
        const peer::value_reply<peer::bytes> chunk = context.client.read(fd, MAX_PACKET_DATA);
        if (!chunk.ok()) {
            ok = fail("cat", path, "read failed (status " + std::to_string(chunk.status) + ")");
            break;
        }
        if (chunk.value.empty()) {
            break;
        }
        fwrite(chunk.value.data(), 1, chunk.value.size(), stdout);
    }
    fflush(stdout);
    const peer::status_reply closed = context.client.close(fd);
    if (ok && !closed.ok()) {
        return fail("cat", path, "close failed (status " + std::to_string(closed.status) + ")");
    }
    return ok;
}

// ---- remote changes -------------------------------------------------------

bool cmd_rm(tool_context& context, const args_t& words) {
    std::string path;
    if (words.size() != 2) {
        return usage("rm PATH");
    }
    if (!remote_path(context, "rm", words[1], path)) {
        return false;
    }
    const peer::status_reply removed = context.client.remove(path);
    return removed.ok() || fail_status(context, "rm", path, removed.status);
}

bool cmd_mv(tool_context& context, const args_t& words) {
    std::string source;
    std::string destination;
    if (words.size() != 3) {
        return usage("mv SOURCE DESTINATION");
    }
    if (!remote_path(context, "mv", words[1], source) ||
        !remote_path(context, "mv", words[2], destination)) {
        return false;
    }
    const peer::status_reply moved = context.client.move(source, destination);
    if (!moved.ok()) {
        std::string reason = "failed (status " + std::to_string(moved.status) + ")";
        if (context.session != nullptr && !context.card_inserted &&
            (is_card_path(source) || is_card_path(destination))) {
            reason += "; no card is inserted";
        }
        return fail("mv", source + " " + destination, reason);
    }
    return true;
}

bool cmd_mkdir(tool_context& context, const args_t& words) {
    std::string path;
    if (words.size() != 2) {
        return usage("mkdir DIR");
    }
    if (!remote_path(context, "mkdir", words[1], path)) {
        return false;
    }
    const peer::status_reply made = context.client.mkdir(path);
    return made.ok() || fail_status(context, "mkdir", path, made.status);
}

// ---- the emulated board ---------------------------------------------------

bool needs_session(tool_context& context, const char* operation) {
    if (context.session == nullptr) {
        return fail(operation, "", "only with the emulated daemon, not with --channel");
    }
    return true;
}

bool cmd_card(tool_context& context, const args_t& words) {
    if (!needs_session(context, "card")) {
        return false;
    }
    try {
        if (words.size() >= 2 && words.size() <= 3 && words[1] == "insert") {
            const std::string size = words.size() == 3 ? words[2] : "";
            context.session->insert_card(size);
            context.card_inserted = true;
            printf("card inserted: a %stmpfs on %s\n", size.empty() ? "" : (size + " ").c_str(),
                   SD_MOUNT_DIR);
            return true;
        }
        if (words.size() == 2 && words[1] == "eject") {
            context.session->eject_card();
            context.card_inserted = false;
            printf("card ejected from %s\n", SD_MOUNT_DIR);
            return true;
        }
    } catch (const std::runtime_error& error) {
        return fail("card", words[1], error.what());
    }
    return usage("card insert [SIZE] | card eject");
}

// The service's lines end in "\n\r"; a transcript wants plain line feeds.
std::string plain_lines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' &&
            (i == 0 || text[i - 1] == '\n' || i + 1 == text.size() || text[i + 1] == '\n')) {
            continue;
        }
        out += text[i];
    }
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    return out;
}

bool cmd_log(tool_context& context, const args_t& words) {
    if (!needs_session(context, "log")) {
        return false;
    }
    bool standard_error = false;
    long last = -1;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "err") {
            standard_error = true;
        } else if (words[i] == "-n" && i + 1 < words.size()) {
            char* end = nullptr;
            last = strtol(words[++i].c_str(), &end, 10);
            if (*end != 0 || last < 0) {
                return usage("log [-n LINES] [err]");
            }
        } else {
            return usage("log [-n LINES] [err]");
        }
    }
    std::string text = plain_lines(standard_error ? context.session->stderr_text()
                                                  : context.session->stdout_text());
    if (last >= 0 && !text.empty()) {
        // plain_lines ends the text in a line feed: the last N lines begin
        // after the N-th line feed before that one.
        size_t start = text.size() - 1;
        long feeds = 0;
        while (start > 0 && feeds < last) {
            --start;
            if (text[start] == '\n') {
                ++feeds;
            }
        }
        text = feeds == last ? text.substr(start + 1) : text;
    }
    fputs(text.c_str(), stdout);
    return true;
}

// ---- bytes ----------------------------------------------------------------

// True when the stream is "OK"s and whole frames only, at least one frame.
bool stream_complete(const peer::bytes& stream) {
    size_t at = 0;
    bool frame_seen = false;
    while (at < stream.size()) {
        if (stream.size() - at >= 2 && stream[at] == 'O' && stream[at + 1] == 'K') {
            at += 2;
            continue;
        }
        if (stream.size() - at < FRAME_HEAD_SIZE || stream[at] != FRAME_START) {
            return false;
        }
        const size_t length = static_cast<size_t>(stream[at + 1]) << 8 | stream[at + 2];
        if (stream.size() - at < length + FRAME_OVERHEAD) {
            return false;
        }
        at += length + FRAME_OVERHEAD;
        frame_seen = true;
    }
    return frame_seen;
}

bool cmd_raw(tool_context& context, const args_t& words) {
    if (words.size() < 2) {
        return usage("raw HEX...");
    }
    peer::bytes out;
    try {
        out = peer::parse_hex(joined(words, 1));
    } catch (const std::invalid_argument& error) {
        return fail("raw", "", error.what());
    }
    context.client.discard_pending();
    context.client.write_raw(out);
    printf("sent %zu bytes: %s\n", out.size(), peer::format_hex(out, 48).c_str());
    peer::bytes back;
    const auto limit = context.client.reply_timeout();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !stream_complete(back)) {
        const peer::bytes more = context.client.read_raw(RAW_QUIET, RAW_QUIET);
        back.insert(back.end(), more.begin(), more.end());
    }
    if (back.empty()) {
        printf("nothing came back within %lld ms\n", static_cast<long long>(limit.count()));
        return true;
    }
    printf("received %zu bytes:\n", back.size());
    fputs(peer::decode_bytes(back).text.c_str(), stdout);
    return true;
}

bool cmd_decode(tool_context&, const args_t& words) {
    if (words.size() < 2) {
        return usage("decode HEX...");
    }
    peer::decoding decoded;
    try {
        decoded = peer::decode_bytes(peer::parse_hex(joined(words, 1)));
    } catch (const std::invalid_argument& error) {
        return fail("decode", "", error.what());
    }
    fputs(decoded.text.c_str(), stdout);
    if (!decoded.ok) {
        size_t problems = 0;
        for (size_t at = decoded.text.find("!! "); at != std::string::npos;
             at = decoded.text.find("!! ", at + 1)) {
            ++problems;
        }
        return fail("decode", "", std::to_string(problems) + " check(s) failed (marked !!)");
    }
    return true;
}

// ---- local ----------------------------------------------------------------

bool cmd_lcmp(tool_context& context, const args_t& words) {
    if (words.size() != 3) {
        return usage("lcmp LOCAL1 LOCAL2");
    }
    const std::string first = context.local.resolve(words[1]);
    const std::string second = context.local.resolve(words[2]);
    const std::string subject = words[1] + " " + words[2];
    std::ifstream a(first, std::ios::binary);
    std::ifstream b(second, std::ios::binary);
    if (!a) {
        return fail("lcmp", subject, "cannot open " + first);
    }
    if (!b) {
        return fail("lcmp", subject, "cannot open " + second);
    }
    uint64_t offset = 0;
    for (;;) {
        const int ca = a.get();
        const int cb = b.get();
        if (ca != cb) {
            if (ca == EOF || cb == EOF) {
                return fail("lcmp", subject,
                            "differ: " + (ca == EOF ? words[1] : words[2]) + " ends at byte " +
                                std::to_string(offset));
            }
            return fail("lcmp", subject, "differ at byte " + std::to_string(offset));
        }
        if (ca == EOF) {
            break;
        }
        ++offset;
    }
    printf("%s and %s are identical (%llu bytes)\n", words[1].c_str(), words[2].c_str(),
           static_cast<unsigned long long>(offset));
    return true;
}

bool cmd_help(tool_context&, const args_t&) {
    fputs(command_help().c_str(), stdout);
    return true;
}

struct command_row {
    const char* name;
    const char* usage;
    const char* help;
    bool (*run)(tool_context&, const args_t&);
};

const command_row COMMANDS[] = {
    {"ls", "ls [-l] [DIR]", "list a directory (a full listing walk); -l adds mode, size, time",
     cmd_ls},
    {"cd", "cd [DIR]", "change the remote directory (default /cache/ufs/)", cmd_cd},
    {"pwd", "pwd", "print the remote directory", cmd_pwd},
    {"stat", "stat PATH", "print the status record of a path", cmd_stat},
    {"df", "df [PATH]", "file-system statistics of a path", cmd_df},
    {"exists", "exists PATH", "succeed when the path exists", cmd_exists},
    {"size", "size PATH", "the size of a file", cmd_size},
    {"get", "get [-a] REMOTE [LOCAL]", "copy a remote file here; -a resumes from the local size",
     cmd_get},
    {"put", "put [-a] LOCAL [REMOTE]", "copy a local file there; -a resumes from the remote size",
     cmd_put},
    {"cat", "cat PATH", "print a remote file", cmd_cat},
    {"rm", "rm PATH", "remove a file, or empty a directory (which itself stays)", cmd_rm},
    {"mv", "mv SOURCE DESTINATION", "rename within one file system", cmd_mv},
    {"mkdir", "mkdir DIR", "make a directory (mode 0700)", cmd_mkdir},
    {"card", "card insert [SIZE] | card eject", "mount or unmount a tmpfs SD card", cmd_card},
    {"log", "log [-n LINES] [err]", "the daemon's standard output (or error) so far", cmd_log},
    {"raw", "raw HEX...", "send bytes in one write, print what comes back decoded", cmd_raw},
    {"decode", "decode HEX...", "print a frame or packet field by field, with checks", cmd_decode},
    {"lcmp", "lcmp LOCAL1 LOCAL2", "compare two local files", cmd_lcmp},
    {"help", "help", "this list", cmd_help},
};

} // namespace

std::string command_help() {
    std::string text = "Commands:\n";
    for (const command_row& row : COMMANDS) {
        std::string line = "  " + std::string(row.usage);
        line.resize(std::max<size_t>(line.size() + 2, 36), ' ');
        text += line + row.help + "\n";
    }
    text += "  quit                              end the session\n";
    return text;
}

bool run_command(tool_context& context, const std::vector<std::string>& words) {
    if (words.empty()) {
        return true;
    }
    const auto row = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                  [&](const command_row& r) { return words[0] == r.name; });
    if (row == std::end(COMMANDS)) {
        return fail(words[0], "", "unknown command (try help)");
    }
    try {
        return row->run(context, words);
    } catch (const std::exception& error) {
        return fail(words[0], joined(words, 1), error.what());
    }
}

} // namespace peer_tool
