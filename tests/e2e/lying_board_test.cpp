// SPDX-License-Identifier: MIT
// remotefs-peer against a board that lies (tests/e2e/scripted_board.h): it
// lists names that leave the target, sends control bytes in names, reports
// sizes its reads do not keep to, lists without end; and a local side that
// changes under a put. The tool must write nothing outside its target, end
// every transfer, print nothing raw and say what it refused.
//
// Every case runs in a stand-in for this machine (tests/e2e/stand_in_host.h),
// so a tool that regressed harms only the stand-in.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer/hex.h"
#include "tests/e2e/scripted_board.h"
#include "tests/e2e/stand_in_host.h"

#ifdef REMOTEFS_PEER_TOOL
namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The one directory a case lets the tool write into. run_case creates it before the run and judges
// a new or changed entry by the prefix "/tmp/target/", with the slash, so a sibling such as
// "/tmp/target2" would count as outside.
const char* const TARGET = "/tmp/target";
// A second directory beside TARGET, where cases put the files that planted links lead to. run_case
// creates it before the snapshot, so anything that turns up in it during the run is reported as
// written outside.
const char* const ELSEWHERE = "/tmp/elsewhere";
// The local tree of a put; the case itself changes it in mid-transfer.
const char* const SOURCE = "/tmp/source";

// Every entry of the stand-in's writable tree, with its type and size.
std::set<std::string> writable_tree() {
    // Each entry is one string of path, mode and size, so comparing two of these sets finds files
    // that changed as well as files that are new. A rewrite that keeps mode and size gives the
    // same string; cases that guard a particular file therefore read its content back too.
    std::set<std::string> entries;
    const std::set<std::string> skipped = {"/proc", "/sys", "/usr", "/dev"};
    // The iterator does not follow directory links by default, so a planted link to ELSEWHERE is
    // listed as a link and its contents appear once, under their real path. Directories that may
    // not be read are passed over instead of throwing.
    fs::recursive_directory_iterator walk("/", fs::directory_options::skip_permission_denied);
    for (auto entry = walk; entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string path = entry->path().string();
        if (skipped.count(path) != 0) {
            // Skipping the entry itself is not enough: without this call the iterator would still
            // descend into the directory at the next step.
            entry.disable_recursion_pending();
            continue;
        }
        // lstat describes a link itself, not what it points to, so a link that is replaced by a
        // regular file shows up as a changed mode.
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            continue;
        }
        // A directory's size is left out because it may change when something is created inside
        // it. With the size in, a correct write of /tmp/target/copy could change the entry for
        // /tmp/target, which lacks the "/tmp/target/" prefix, and run_case would report it as
        // outside.
        entries.insert(path + " mode " + std::to_string(info.st_mode) + " size " +
                       (S_ISDIR(info.st_mode) ? "-" : std::to_string(info.st_size)));
    }
    return entries;
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened reads as "", the same as an empty one. A caller that must tell
    // the two apart checks for existence separately, as run_case does before it compares content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // next step of a setup or the tool finds the whole text. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Any byte of text below 0x20 but the line feed, or 0x7F.
bool holds_control_bytes(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for less
        // than 0x20. Through unsigned char, 0xC3 compares as 195, so UTF-8 names are not taken for
        // control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Text for a failure report: control bytes escaped, lines kept.
std::string escape_for_report(const std::string& text) {
    // The text is cut at line feeds, each piece is escaped and the line feed is put back, since
    // escaping the whole would turn the line feeds into \x0A as well. A last line without a line
    // feed gets one: "a\nb" comes out as "a\nb\n", while "a\n" stays as it is.
    std::string out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out += peer::escape_text(text.substr(start, end - start)) + "\n";
    }
    return out + peer::escape_text(text.substr(start)) + (start < text.size() ? "\n" : "");
}

// The names are stored as given, with no test that a node exists for them. Cases use this to list
// names with slashes in them, and a name like "ghost" whose stat then fails.
board_node dir(std::vector<std::string> names) {
    board_node node;
    node.directory = true;
    node.names = std::move(names);
    return node;
}

board_node file(std::string content) {
    board_node node;
    node.content = std::move(content);
    return node;
}

// What a case checks after the run; "" when all is as it should be.
using run_check = std::function<std::string(const tool_output&, const scripted_board&)>;

// The cases fill this struct by position, so the order of the fields matters: a field added in the
// middle shifts the values of every case behind it. New fields belong at the end with a default,
// which lets the existing short cases stand.
struct board_case {
    const char* name;
    std::function<scripted_board()> board;
    std::vector<std::string> args;
    int status;                              // the tool's exit status
    std::vector<std::string> err_holds = {}; // parts of standard error
    // The text is split at its first colon, so the content may hold colons but the name may not.
    // The list says what must be there, not everything that may be: other new files below TARGET
    // are accepted, except partial copies, which must be named here to be allowed.
    std::vector<std::string> written = {};   // files below TARGET, "NAME:CONTENT" or "NAME"
    // It runs before the first snapshot, so the files and links it plants do not count as the
    // tool's work. Changes during the run are made through the board's before_answer hook instead.
    std::function<void()> local_setup = {};  // before the run, in the stand-in
    run_check check = {};                    // more, when given
    // How long the tool may take, generous: 131,000 exchanges take the
    // bound's case some 15 s on an idle machine.
    std::chrono::seconds limit = std::chrono::seconds(60);
    // Standard error on a terminal, for the progress bar; the bar's own
    // escapes are then there, and only the board's must not be.
    bool error_terminal = false;
    // How long the tool waits for each reply: long where only Ctrl-C may end
    // a wait.
    std::chrono::milliseconds reply_timeout = std::chrono::milliseconds(5000);
};

// Runs a case in the stand-in and returns what was wrong with it.
std::string run_case(const held_file& tool, const board_case& c) {
    // Findings are gathered as text and returned, and "" means the case passed; run_cases makes
    // the assertion on the result. The order inside matters: setup, snapshot, board, run, then the
    // comparison with a second snapshot.
    return in_stand_in_host([&]() -> std::string {
        mkdir(TARGET, 0755);
        mkdir(ELSEWHERE, 0755);
        if (c.local_setup) {
            c.local_setup();
        }
        // Taken after local_setup and before the tool starts. Taken earlier, it would charge the
        // planted links in TARGET and the victims in ELSEWHERE to the tool.
        const std::set<std::string> before = writable_tree();
        scripted_board board = c.board();
        const tool_output run = run_against_board(tool.path(), board, c.args, c.limit,
                                                  c.error_terminal, c.reply_timeout);
        std::string wrong;
        // Adds a line for each failed expectation and goes on, so one run of a case reports
        // everything that was wrong with it, not just the first finding.
        const auto expect = [&](bool good, const std::string& what) {
            if (!good) {
                wrong += what + "\n";
            }
        };
        expect(!run.timed_out, "the tool did not end");
        expect(run.status == c.status, "exit status " + std::to_string(run.status));
        expect(!holds_control_bytes(run.out), "raw control bytes on standard output");
        // On a terminal the progress bar writes control bytes of its own, so a search for any such
        // byte would fail a correct run. There the check looks for the red colour sequence, which
        // comes from the board's file name and not from the bar.
        expect(c.error_terminal ? !contains(run.err, "\x1b[31m") : !holds_control_bytes(run.err),
               "raw control bytes on standard error");
        for (const std::string& part : c.err_holds) {
            expect(contains(run.err, part), "standard error lacks: " + part);
        }
        std::set<std::string> made_here;
        for (const std::string& entry : writable_tree()) {
            // An entry is the tool's doing when its string of path, mode and size was not there
            // before, which covers a file outside that was cut or extended. What lies below SOURCE
            // is exempt, because the put cases change those files themselves while the tool runs.
            if (before.count(entry) == 0 && entry.rfind(std::string(SOURCE) + "/", 0) != 0) {
                // Cuts the entry back to its path, at the first " mode " that writable_tree put
                // behind it.
                const std::string path = entry.substr(0, entry.find(" mode "));
                expect(path.rfind(std::string(TARGET) + "/", 0) == 0,
                       "written outside the target: " + entry);
                made_here.insert(path);
            }
        }
        for (const std::string& expected : c.written) {
            const size_t colon = expected.find(':');
            const std::string path = std::string(TARGET) + "/" + expected.substr(0, colon);
            // A file that was there before and was rewritten with the same mode and size is not in
            // made_here, so its presence on disk counts as well.
            expect(made_here.count(path) != 0 || fs::exists(path), "not written: " + path);
            if (colon != std::string::npos) {
                expect(read_text(path) == expected.substr(colon + 1), "wrong content: " + path);
            }
        }
        // No partial copy stays, unless the case expects one to be kept.
        for (const std::string& path : made_here) {
            // Compares the path with the names in written, each without its ":CONTENT" part. The
            // Ctrl-C cases list ".copy.remotefs-partial" there, which is what lets that file stay;
            // in a case that does not list it, the same file is a failure.
            const bool expected = std::any_of(c.written.begin(), c.written.end(), [&](auto& w) {
                return path == std::string(TARGET) + "/" + w.substr(0, w.find(':'));
            });
            expect(expected || !contains(path, ".remotefs-partial"),
                   "a partial copy was left: " + path);
        }
        if (c.check) {
            wrong += c.check(run, board);
        }
        // The tool's output is attached when something is already wrong. Attached unconditionally,
        // it would make the result differ from "" and fail every case.
        if (!wrong.empty()) {
            wrong += "--- out:\n" + escape_for_report(run.out) + "--- err:\n" +
                     escape_for_report(run.err);
        }
        return wrong;
    });
}

class LyingBoard : public testing::Test {
  protected:
    void run_cases(const std::vector<board_case>& cases) {
        for (const board_case& c : cases) {
            // EXPECT, not ASSERT, so a failing case does not keep the ones after it in the table
            // from running. The case's name is what identifies it in the report.
            EXPECT_EQ(run_case(tool_, c), "") << c.name;
        }
    }
    held_file tool_{REMOTEFS_PEER_TOOL};
};

// ---- names that leave the target ------------------------------------------

// A listing whose names climb out of the target, and two that are fine.
scripted_board escaping_names() {
    // The keys are the directory's path, a slash and the listed name, joined without tidying,
    // hence "/cache/ufs/d//tmp/abs". The bad names have content behind them on purpose: a tool
    // that failed to refuse "../x" would get "escaped" from the board and write it, and the
    // snapshots would show where. "." and ".." have no node of their own.
    return scripted_board(std::map<std::string, board_node>{
        {"/cache/ufs/d", dir({"ok.txt", "../x", "a/../../y", "../../../../../../../../tmp/z", "..",
                              ".", "sub", "/tmp/abs"})},
        {"/cache/ufs/d/ok.txt", file("fine")},
        {"/cache/ufs/d/../x", file("escaped")},
        {"/cache/ufs/d/a/../../y", file("escaped")},
        {"/cache/ufs/d/../../../../../../../../tmp/z", file("escaped")},
        {"/cache/ufs/d/sub", dir({"../../w", "in.txt"})},
        {"/cache/ufs/d/sub/../../w", file("escaped")},
        {"/cache/ufs/d/sub/in.txt", file("inner")},
        {"/cache/ufs/d//tmp/abs", file("escaped")},
    });
}

// A plain tree of one directory and one file in it.
scripted_board plain_tree() {
    return scripted_board(std::map<std::string, board_node>{
        {"/cache/ufs/d", dir({"ok.txt", "sub"})},
        {"/cache/ufs/d/ok.txt", file("fine")},
        {"/cache/ufs/d/sub", dir({"in.txt"})},
        {"/cache/ufs/d/sub/in.txt", file("inner")},
    });
}

// Files the board names into a target where a local link waits.
scripted_board linked_names() {
    // "victim" is the name at which the cases plant a local link. Its content differs from the "my
    // own" of the file behind that link, so a write through the link shows. /cache/ufs is listed
    // too, because the pattern "/cache/ufs/d*" is matched against its names.
    return scripted_board(std::map<std::string, board_node>{
        {"/cache/ufs", dir({"d"})},
        {"/cache/ufs/d", dir({"ok.txt", "victim"})},
        {"/cache/ufs/d/ok.txt", file("fine")},
        {"/cache/ufs/d/victim", file("the board's")},
    });
}

std::function<void()> outside_file_behind_a_link(const char* link) {
    // The link's text is relative and is resolved from the directory the link is in: from
    // /tmp/target, "../elsewhere/outside.txt" leads to /tmp/elsewhere/outside.txt. The closure
    // keeps the pointer it was given, so callers pass string literals.
    return [link] {
        write_text("/tmp/elsewhere/outside.txt", "my own");
        symlink("../elsewhere/outside.txt", link);
    };
}

std::string outside_file_unchanged(const tool_output&, const scripted_board&) {
    // Reads the content because the tree comparison sees just mode and size. A removed file fails
    // here too, as it reads as "".
    return read_text("/tmp/elsewhere/outside.txt") == "my own"
               ? ""
               : "the file behind the link changed\n";
}

TEST_F(LyingBoard, GetTreeWritesNothingOutsideItsTarget) {
    // TARGET exists, so get -r puts the tree at /tmp/target/d, and the expected files carry that
    // "d/" in front. Refused names do not stop the walk: the good files must arrive, while the
    // exit status is still 1.
    run_cases({
        {"names with '/' or dots are refused, one line each, the rest is copied",
         escaping_names,
         {"get", "-r", "/cache/ufs/d", TARGET},
         1,
         {"get /cache/ufs/d: refused the listed name \"../x\"",
          "get /cache/ufs/d: refused the listed name \"a/../../y\"",
          "get /cache/ufs/d: refused the listed name \"../../../../../../../../tmp/z\"",
          "get /cache/ufs/d: refused the listed name \"/tmp/abs\"",
          "get /cache/ufs/d/sub: refused the listed name \"../../w\"",
          // "." and "..": the service never lists them
          "get /cache/ufs/d: refused the listed name \"..\"",
          "get /cache/ufs/d: refused the listed name \".\""},
         {"d/ok.txt:fine", "d/sub/in.txt:inner"}},
        {"with -a too",
         escaping_names,
         {"get", "-a", "-r", "/cache/ufs/d", TARGET},
         1,
         {"refused the listed name \"../x\""},
         {"d/ok.txt:fine", "d/sub/in.txt:inner"}},
        {"a directory that is a link out of the target is not followed",
         plain_tree,
         {"get", "-r", "/cache/ufs/d", TARGET},
         1,
         {"get /tmp/target/d/sub: refused: it is a symbolic link"},
         {},
         [] {
             // "d" is made as a real directory first, so the tool gets past it and meets the link
             // one level down, at "sub". Following it would put in.txt into /tmp/elsewhere, which
             // the snapshots report.
             mkdir("/tmp/target/d", 0755);
             symlink(ELSEWHERE, "/tmp/target/d/sub");
         }},
        {"a file that is a link out of the target is not written through",
         plain_tree,
         {"get", "-r", "/cache/ufs/d", TARGET},
         1,
         {"get /tmp/target/d/ok.txt: refused: it is a symbolic link"},
         {},
         [] {
             mkdir("/tmp/target/d", 0755);
             write_text("/tmp/elsewhere/victim", "my own");
             // An absolute link this time, in the place of a file the board lists. Opening
             // /tmp/target/d/ok.txt for writing in the ordinary way would replace "my own" in the
             // victim with "fine".
             symlink("/tmp/elsewhere/victim", "/tmp/target/d/ok.txt");
         },
         [](const tool_output&, const scripted_board&) {
             return read_text("/tmp/elsewhere/victim") == "my own" ? ""
                                                                   : "the link's target changed\n";
         }},
        // Outside -r too: the name a glob matched is the board's, and a link
        // there is no step of the tool's to follow.
        {"a glob get into a directory does not write through a link the board names",
         linked_names,
         {"get", "/cache/ufs/d/*", TARGET},
         1,
         {"get /tmp/target/victim: refused: it is a symbolic link"},
         {"ok.txt:fine"},
         outside_file_behind_a_link("/tmp/target/victim"),
         outside_file_unchanged},
        {"nor does a get -r of a glob's match",
         linked_names,
         {"get", "-r", "/cache/ufs/d*", TARGET},
         1,
         {"get /tmp/target/d: refused: it is a symbolic link"},
         {},
         [] { symlink(ELSEWHERE, "/tmp/target/d"); }},
        {"nor a named file into a directory",
         linked_names,
         {"get", "/cache/ufs/d/victim", TARGET},
         1,
         {"get /tmp/target/victim: refused: it is a symbolic link"},
         {},
         outside_file_behind_a_link("/tmp/target/victim"),
         outside_file_unchanged},
        {"nor a reget",
         linked_names,
         {"reget", "/cache/ufs/d/victim", TARGET},
         1,
         {"get /tmp/target/victim: refused: it is a symbolic link"},
         {},
         outside_file_behind_a_link("/tmp/target/victim"),
         outside_file_unchanged},
    });
}

// ---- names with control bytes -----------------------------------------------

const char* const RED = "\x1b[31mred";
// The line feed inside the name is the point: printed raw, the rest of the name would start a line
// of its own that reads like a message of the tool.
const char* const FORGED = "two\nget: 1 file pulled";

// One directory with three names that need escaping, each reaching a different kind of output: RED
// is a good file, FORGED leads to a skip line, and the one with the bell leads to a failure line.
scripted_board control_names() {
    board_node odd = file("");
    odd.mode = 010644; // a FIFO: skipped
    board_node unreadable = file("x");
    // The node holds the single byte "x", so reads come to an end 4 bytes before the size the
    // board reported.
    unreadable.reported_size = 5; // ends early: a failure line
    return scripted_board(std::map<std::string, board_node>{
        {"/cache/ufs", dir({"esc"})},
        {"/cache/ufs/esc", dir({RED, FORGED, "bell\a"})},
        {std::string("/cache/ufs/esc/") + RED, file("r")},
        {std::string("/cache/ufs/esc/") + FORGED, odd},
        {"/cache/ufs/esc/bell\a", unreadable},
    });
}

// Standard output holds the escaped names and no line was forged.
run_check shows_escaped(std::vector<std::string> parts) {
    // The parts are looked for in both streams together, since listings and skip lines go to one
    // and failure lines to the other. Many parts end in "\n", which also proves that the name is
    // the last thing on its line. The parts are copied into the closure because it runs after this
    // function has returned.
    return [parts](const tool_output& run, const scripted_board&) {
        std::string wrong;
        for (const std::string& part : parts) {
            if (!contains(run.out + run.err, part)) {
                wrong += "the output lacks: " + part + "\n";
            }
        }
        // A forged line can be anywhere in the output: the first test finds it behind a line feed,
        // and the second at the very start, where no line feed comes before it.
        if (contains(run.out, "\nget: 1 file pulled") || run.out.rfind("get: 1 file", 0) == 0) {
            wrong += "a line was forged\n";
        }
        return wrong;
    };
}

TEST_F(LyingBoard, RemoteNamesReachNoOutputRaw) {
    run_cases({
        {"ls",
         control_names,
         {"ls", "/cache/ufs/esc"},
         0,
         {},
         {},
         {},
         shows_escaped({"\\x1B[31mred\n", "two\\x0Aget: 1 file pulled\n", "bell\\x07\n"})},
        {"ls -l",
         control_names,
         {"ls", "-l", "/cache/ufs/esc"},
         0,
         {},
         {},
         {},
         shows_escaped({" \\x1B[31mred\n", " two\\x0Aget: 1 file pulled\n"})},
        {"cd, pwd and ls of a file",
         [] {
             scripted_board board = control_names();
             // The directory the board claims to have changed to holds a terminal title sequence.
             // cd takes it from the board's answer and pwd prints it, so this checks a name that
             // did not come from a listing.
             board.chdir_answer = "/cache/\x1b]0;title\a/";
             return board;
         },
         {"cd", "esc", ";", "pwd", ";", "ls", std::string("/cache/ufs/esc/") + RED},
         0,
         {},
         {},
         {},
         shows_escaped({"/cache/\\x1B]0;title\\x07/\n", "/cache/ufs/esc/\\x1B[31mred\n"})},
        {"skip and failure lines of get -r",
         control_names,
         {"get", "-r", "/cache/ufs/esc", TARGET},
         1,
         {"get /cache/ufs/esc/bell\\x07: failed"},
         {},
         {},
         shows_escaped({"get: skipped /cache/ufs/esc/two\\x0Aget: 1 file pulled (not a regular "
                        "file)\n"})},
        {"the progress bar's label",
         control_names,
         {"get", std::string("/cache/ufs/esc/") + RED, std::string(TARGET) + "/copy"},
         0,
         {"\\x1B[31mred ["},
         {"copy:r"},
         {},
         {},
         std::chrono::seconds(60),
         true},
        {"a failure of one file",
         control_names,
         {"get", "/cache/ufs/esc/bell\a", TARGET},
         1,
         {"get /cache/ufs/esc/bell\\x07: failed"}},
    });
}

// ---- sizes the reads do not keep to -----------------------------------------

scripted_board endless_file(int64_t reported) {
    // The content is empty because endless_reads supplies the data: reads go on bringing bytes
    // whatever size was reported, so the tool has to stop by its own count.
    board_node endless = file("");
    endless.reported_size = reported;
    endless.endless_reads = true;
    return scripted_board(std::map<std::string, board_node>{
        {"/cache/ufs/endless", endless},
    });
}

// Limits the reads the board was asked for. With 10 bytes reported, the first full packet is
// already too much, so 1 read is the limit. With 3000, two packets of 1486 bytes give 2972, and
// the third brings more than the 28 that remain, so it is 3.
run_check reads_at_most(size_t most) {
    return [most](const tool_output&, const scripted_board& board) {
        const size_t reads = board.requests_of(RFS_CMD_READ);
        return reads <= most ? "" : std::to_string(reads) + " reads were answered\n";
    };
}

TEST_F(LyingBoard, AReadPastTheReportedSizeEndsTheTransfer) {
    run_cases({
        {"10 bytes reported, full chunks read",
         [] { return endless_file(10); },
         {"get", "/cache/ufs/endless", std::string(TARGET) + "/copy"},
         1,
         {"get /cache/ufs/endless: failed", "more than the 10 bytes", "was not created"},
         {},
         {},
         reads_at_most(1)},
        {"3000 bytes reported, get -a",
         [] { return endless_file(3000); },
         {"get", "-a", "/cache/ufs/endless", std::string(TARGET) + "/copy"},
         1,
         {"more than the 3000 bytes", "holds 3000 of 3000 bytes"},
         {"copy"},
         {},
         [](const tool_output& run, const scripted_board& board) {
             // get -a keeps what it has after the failure, cut at the reported size: of the third
             // packet 28 bytes are stored and the surplus is dropped, so the file has exactly 3000
             // bytes and not 4458.
             return reads_at_most(3)(run, board) +
                    (fs::file_size("/tmp/target/copy") == 3000 ? "" : "copy is not 3000 bytes\n");
         }},
        {"in a tree",
         [] {
             board_node endless = file("");
             endless.reported_size = 10;
             endless.endless_reads = true;
             return scripted_board(std::map<std::string, board_node>{
                 {"/cache/ufs/t", dir({"endless"})},
                 {"/cache/ufs/t/endless", endless},
             });
         },
         {"get", "-r", "/cache/ufs/t", TARGET},
         1,
         {"get /cache/ufs/t/endless: failed"},
         {},
         {},
         reads_at_most(1)},
    });
}

// ---- listings that never end -------------------------------------------------

// The interrupt comes after this many list steps; the walk must end at the
// next one.
constexpr size_t STEPS_BEFORE_INTERRUPT = 300;

scripted_board endless_listing() {
    board_node endless = dir({});
    endless.endless_listing = true;
    scripted_board board(std::map<std::string, board_node>{{"/cache/ufs/big", endless}});
    // The hook runs before the board answers, so the signal is sent while the tool still waits for
    // the reply to that step. The count is compared with == so that the tool is interrupted once,
    // even if the walk goes on.
    board.before_answer = [](pid_t tool, const board_request& request) {
        if (request.cmd == RFS_CMD_LIST && request.nth == STEPS_BEFORE_INTERRUPT) {
            kill(tool, SIGINT);
        }
    };
    return board;
}

std::string steps_after_interrupt(const tool_output&, const scripted_board& board) {
    const size_t steps = board.requests_of(RFS_CMD_LIST);
    // Two steps of slack, as the tool may already have another request on its way when it notices
    // the signal. 302 steps pass; 303 are reported as 3 after the interrupt.
    return steps <= STEPS_BEFORE_INTERRUPT + 2 ? ""
                                               : std::to_string(steps - STEPS_BEFORE_INTERRUPT) +
                                                     " list steps after the interrupt\n";
}

TEST_F(LyingBoard, CtrlCEndsAWalkThatNeverEnds) {
    // The cases take the different commands that walk a listing: the tree copy, the plain listing,
    // the two uses of a pattern and the removal. Each must end with 130, which is 128 plus the
    // number of SIGINT, and name the path or pattern it was working on.
    run_cases({
        {"get -r",
         endless_listing,
         {"get", "-r", "/cache/ufs/big", TARGET},
         130,
         {"get /cache/ufs/big: interrupted"},
         {},
         {},
         steps_after_interrupt},
        {"ls",
         endless_listing,
         {"ls", "/cache/ufs/big"},
         130,
         {"ls /cache/ufs/big: interrupted"},
         {},
         {},
         steps_after_interrupt},
        {"a remote glob's expansion",
         endless_listing,
         {"get", "/cache/ufs/big/*", TARGET},
         130,
         {"get /cache/ufs/big/*: interrupted"},
         {},
         {},
         steps_after_interrupt},
        {"ls of a remote glob",
         endless_listing,
         {"ls", "/cache/ufs/big/e1*"},
         130,
         {"ls /cache/ufs/big/e1*: interrupted"},
         {},
         {},
         steps_after_interrupt},
        {"rm -r's look at what is left",
         endless_listing,
         {"rm", "-r", "/cache/ufs/big"},
         130,
         {"rm /cache/ufs/big: interrupted"},
         {},
         {},
         steps_after_interrupt},
    });
}

// Tab at the prompt completes through a listing walk: one that never ends
// ends at Ctrl-C, the prompt comes back and takes the next line.
TEST_F(LyingBoard, CtrlCEndsATabCompletionThatNeverEnds) {
    // This test does not go through run_case, as it needs a terminal and someone to type. The
    // callback is given the screen so far and returns the keys to press, or "" for none; the two
    // flags make sure that each line is typed once.
    const std::string result = in_stand_in_host([&]() -> std::string {
        scripted_board board = endless_listing();
        const std::string prompt = "remotefs /cache/ufs/> ";
        bool typed = false;
        bool quit = false;
        const tool_output run = run_at_prompt_against_board(
            tool_.path(), board, [&](const std::string& screen) -> std::string {
                if (!typed && contains(screen, prompt)) {
                    typed = true;
                    // The tab at the end starts the completion, and there is no Enter behind it:
                    // the walk that follows comes from the completion and not from running ls.
                    return "ls /cache/ufs/big/\t";
                }
                // The prompt drawn again after the interrupt: the session goes on.
                const size_t first = screen.find(prompt);
                // A second prompt on the screen is no proof by itself, because a line editor may
                // redraw its prompt while text is typed. Only together with a list count of 300,
                // the step at which the board sends SIGINT, does it mean that the completion was
                // interrupted.
                if (typed && !quit && board.requests_of(RFS_CMD_LIST) >= STEPS_BEFORE_INTERRUPT &&
                    screen.find(prompt, first + prompt.size()) != std::string::npos) {
                    quit = true;
                    return "quit\r";
                }
                return "";
            });
        std::string wrong;
        if (run.timed_out) {
            wrong += "the tool did not end\n";
        }
        // Unlike in the commands above, the interrupt ends the completion and not the tool, so the
        // session must close through "quit" with status 0 and not with 130.
        if (run.status != 0) {
            wrong += "exit status " + std::to_string(run.status) + "\n";
        }
        if (!quit) {
            wrong += "no prompt came back after the interrupt\n";
        }
        wrong += steps_after_interrupt(run, board);
        return wrong.empty() ? "" : wrong + "--- screen:\n" + escape_for_report(run.out);
    });
    EXPECT_EQ(result, "");
}

// Every directory below /cache/ufs/wide lists `width` directories, down to
// `depth` levels, and files below that.
scripted_board wide_tree(size_t width, size_t depth) {
    // The board is given a function instead of a map, so nodes are made when asked for. With width
    // 200 and depth 3 the tree has over a thousand million files at the bottom, far too many to
    // store.
    return scripted_board([width, depth](const std::string& path) -> std::optional<board_node> {
        const std::string top = "/cache/ufs/wide";
        if (path.compare(0, top.size(), top) != 0) {
            return std::nullopt;
        }
        // The level is the number of slashes behind the top: 0 for /cache/ufs/wide itself, 2 for
        // /cache/ufs/wide/n0/n1. Levels up to depth are directories, so with depth 3 the files are
        // at level 4.
        const size_t level = static_cast<size_t>(
            std::count(path.begin() + static_cast<long>(top.size()), path.end(), '/'));
        if (level > depth) {
            return file("f");
        }
        std::vector<std::string> names;
        for (size_t i = 0; i < width; ++i) {
            names.push_back("n" + std::to_string(i));
        }
        return dir(names);
    });
}

TEST_F(LyingBoard, AWholeTreePlanHasABound) {
    // In the first case no directory lists more than 200 names, so the bound is reached only if
    // the whole tree is counted. In the second each level adds the 3 bytes of "/n0" to the 15 of
    // "/cache/ufs/wide": level 37 has 126 bytes and still fits, level 38 has 129 and is refused.
    run_cases({
        {"more entries than the bound, across nested directories",
         [] { return wide_tree(200, 3); },
         {"get", "-r", "/cache/ufs/wide", TARGET},
         1,
         {"get /cache/ufs/wide: the tree has more than 65536 entries"},
         {},
         {},
         [](const tool_output&, const scripted_board& board) {
             // A little over the bound: the walk that crossed it stops there.
             const size_t stats = board.requests_of(RFS_CMD_STAT);
             // Planning stats the entries it lists, so the stat count shows how far the walk went.
             // The 10 above the bound leave room for requests beside the entries themselves.
             return stats <= 65536 + 10 ? "" : std::to_string(stats) + " stats\n";
         },
         std::chrono::seconds(300)},
        {"deeper than a path the service takes reaches",
         [] { return wide_tree(1, 60); },
         {"get", "-r", "/cache/ufs/wide", TARGET},
         1,
         {": the path has 129 bytes, the service takes at most 128\n"}},
        {"a remote glob over a listing without end",
         [] {
             // No signal is sent here, unlike in endless_listing: the tool has to give up by
             // itself once the pattern has been held against 65536 names.
             board_node endless = dir({});
             endless.endless_listing = true;
             return scripted_board(std::map<std::string, board_node>{{"/cache/ufs/big", endless}});
         },
         {"ls", "/cache/ufs/big/*"},
         1,
         {"ls /cache/ufs/big/*: the pattern's listings have more than 65536 entries"},
         {},
         {},
         [](const tool_output&, const scripted_board& board) {
             const size_t steps = board.requests_of(RFS_CMD_LIST);
             return steps <= 65536 + 10 ? "" : std::to_string(steps) + " list steps\n";
         },
         std::chrono::seconds(300)},
    });
}

// ---- a local side that changes under a put ---------------------------------

TEST_F(LyingBoard, PutTreeSkipsAFileReplacedByAFifo) {
    run_cases({
        {"b becomes a FIFO after the listing",
         [] {
             scripted_board board(std::map<std::string, board_node>{{"/cache/ufs", dir({})}});
             board.before_answer = [](pid_t, const board_request& request) {
                 // The request to make the directory on the board comes after the tool has listed
                 // the local tree and before it sends the files. Replacing b at that moment gives
                 // a plan that calls b a regular file when it no longer is one.
                 if (request.cmd == RFS_CMD_MKDIR && unlink("/tmp/source/b") == 0) {
                     mkfifo("/tmp/source/b", 0644);
                 }
             };
             return board;
         },
         {"put", "-r", SOURCE, "/cache/ufs/"},
         0,
         {},
         {},
         [] {
             mkdir(SOURCE, 0755);
             write_text("/tmp/source/a", "aaa");
             write_text("/tmp/source/b", "bbb");
         },
         [](const tool_output& run, const scripted_board&) {
             // Opening a FIFO for reading normally blocks until a writer comes, and none does
             // here, so a tool that simply opened b would run into the time limit. The expected
             // status is 0: within a tree such an entry is skipped and is no failure.
             return contains(run.out, "put: skipped /tmp/source/b (not a regular file)\n") &&
                            contains(run.out, "1 file pushed, 1 skipped")
                        ? ""
                        : "no skip line and summary\n";
         }},
    });
}

// Changes /tmp/source/big at the second write the board takes.
scripted_board changes_mid_put(std::function<void()> change) {
    scripted_board board(std::map<std::string, board_node>{{"/cache/ufs", dir({})}});
    board.before_answer = [change](pid_t, const board_request& request) {
        // At the second write the tool has read at least the first packet, and most of the file is
        // still to come: 200000 bytes take 135 packets of 1486. The change thus falls in the
        // middle of the transfer.
        if (request.cmd == RFS_CMD_WRITE && request.nth == 2) {
            change();
        }
    };
    return board;
}

TEST_F(LyingBoard, PutOfAFileThatChangesWhileReadFails) {
    const auto make_source = [] {
        mkdir(SOURCE, 0755);
        write_text("/tmp/source/big", std::string(200000, 'b'));
    };
    const std::vector<std::string> put = {"put", "/tmp/source/big", "/cache/ufs/big"};
    const std::vector<std::string> changed = {"put /cache/ufs/big: failed",
                                              "/tmp/source/big changed while it was read"};
    // The size gives away the first two changes. The third keeps it at 200000, so the tool must
    // look at more than the size to notice.
    run_cases({
        {"it shrinks",
         [] { return changes_mid_put([] { truncate("/tmp/source/big", 10000); }); },
         put,
         1,
         changed,
         {},
         make_source},
        {"it grows",
         [] {
             return changes_mid_put(
                 [] { std::ofstream("/tmp/source/big", std::ios::app) << std::string(5000, 'g'); });
         },
         put,
         1,
         changed,
         {},
         make_source},
        {"it is rewritten, same size",
         [] {
             return changes_mid_put([] {
                 struct stat before {};
                 stat("/tmp/source/big", &before);
                 // Until the change time moves on, at the clock's granularity.
                 for (struct stat now = before; now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                                now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
                      stat("/tmp/source/big", &now)) {
                     // Opened without O_TRUNC, and the single byte goes to offset 150000, inside
                     // the file, so its size stays as it was. The write is repeated because two
                     // changes within one tick of the file system's clock can carry the same
                     // change time.
                     const int fd = open("/tmp/source/big", O_WRONLY);
                     if (fd >= 0) {
                         pwrite(fd, "c", 1, 150000);
                         close(fd);
                     }
                     usleep(1000);
                 }
             });
         },
         put,
         1,
         changed,
         {},
         make_source},
    });
}

// ---- signals and failed listings --------------------------------------------

// /cache/ufs/slow holds 1 MB; `signal` reaches the tool at the fifth read.
scripted_board signalled_mid_get(int signal) {
    scripted_board board(std::map<std::string, board_node>{
        {"/cache/ufs/slow", file(std::string(1000000, 's'))},
    });
    board.before_answer = [signal](pid_t tool, const board_request& request) {
        // The fifth of some 673 reads, so a partial copy exists by then and the transfer is far
        // from its end.
        if (request.cmd == RFS_CMD_READ && request.nth == 5) {
            kill(tool, signal);
        }
    };
    return board;
}

TEST_F(LyingBoard, TerminationSignalsRemoveThePartialCopy) {
    const std::vector<std::string> get = {"get", "/cache/ufs/slow", "/tmp/target/copy"};
    // Nothing is listed as written, and that is the check for the partial copy: run_case fails
    // when a new path holding ".remotefs-partial" remains. The statuses follow the shell's
    // convention, 143 for SIGTERM and 129 for SIGHUP.
    run_cases({
        {"SIGTERM", [] { return signalled_mid_get(SIGTERM); }, get, 128 + SIGTERM},
        {"SIGHUP", [] { return signalled_mid_get(SIGHUP); }, get, 128 + SIGHUP},
    });
}

// ---- the partial copy an interrupted get keeps ------------------------------

const char* const KEPT = "/tmp/target/.copy.remotefs-partial";

// Bytes that differ from their neighbours, so a copy resumed at the wrong
// place shows.
std::string numbered(size_t size) {
    std::string text(size, 0);
    for (size_t i = 0; i < size; ++i) {
        // The characters run from '0' to 'z' and start again after 75. Since 1486 is no multiple
        // of 75, a copy shifted by one packet differs from the file. The range includes ':', which
        // is harmless in "copy:" + whole because that is split at the first colon.
        text[i] = static_cast<char>('0' + i % 75);
    }
    return text;
}

scripted_board numbered_file() {
    return scripted_board(std::map<std::string, board_node>{
        {"/cache/ufs/f", file(numbered(100000))},
    });
}

run_check absent(const std::vector<std::string>& paths) {
    return [paths](const tool_output&, const scripted_board&) {
        std::string wrong;
        for (const std::string& path : paths) {
            // symlink_status looks at the name itself, so a link that leads nowhere still counts
            // as there; a plain exists would follow it and say no.
            wrong += fs::exists(fs::symlink_status(path)) ? path + " is there\n" : "";
        }
        return wrong;
    };
}

// Ctrl-C keeps a plain get's partial copy under a name made from the local
// target, and get -a continues it; a transfer that fails, or that a resume
// refuses, removes it; the kept name is never followed as a link.
TEST_F(LyingBoard, AnInterruptedGetKeepsItsPartialCopyAndOnlyThat) {
    const std::vector<std::string> get = {"get", "/cache/ufs/f", "/tmp/target/copy"};
    const std::vector<std::string> resume = {"get", "-a", "/cache/ufs/f", "/tmp/target/copy"};
    const std::string whole = numbered(100000);
    run_cases({
        {"Ctrl-C in a plain get",
         [] {
             scripted_board board = numbered_file();
             board.before_answer = [](pid_t tool, const board_request& request) {
                 // Sent before the fifth read is answered, when four packets, 5944 bytes, have
                 // arrived. Whether the fifth still gets into the copy is left open, so the
                 // expected line ends before the number.
                 if (request.cmd == RFS_CMD_READ && request.nth == 5) {
                     kill(tool, SIGINT);
                 }
             };
             return board;
         },
         get,
         130,
         {"get /cache/ufs/f: interrupted after ",
          "the partial copy is kept as /tmp/target/.copy.remotefs-partial (get -a continues "
          "it); /tmp/target/copy was not created"},
         {".copy.remotefs-partial"},
         {},
         [whole](const tool_output& run, const scripted_board& board) {
             const std::string kept = read_text(KEPT);
             // The kept copy must hold something, be shorter than the file and match its start. An
             // exact length is not asked for, because it depends on when the tool notices the
             // signal.
             return absent({"/tmp/target/copy"})(run, board) +
                    (!kept.empty() && kept.size() < whole.size() && whole.rfind(kept, 0) == 0
                         ? ""
                         : "the kept copy is no prefix of the file\n");
         }},
        {"get -a continues the kept copy, and it is gone",
         numbered_file,
         resume,
         0,
         {},
         {"copy:" + whole},
         [whole] { write_text(KEPT, whole.substr(0, 40000)); },
         [](const tool_output& run, const scripted_board& board) {
             // The setup leaves the first 40000 bytes of the real file, so a true resume fetches
             // 60000 of the 100000. The summary is checked as well as the content: a tool that
             // fetched everything anew would produce the same file.
             return absent({KEPT})(run, board) +
                    (contains(run.out, "1 file pulled, 60000 bytes in ") &&
                             contains(run.out, "resumed at byte 40000")
                         ? ""
                         : "no summary of a resume at byte 40000\n");
         }},
        {"a plain get that succeeds drops a stale kept copy",
         numbered_file,
         get,
         0,
         {},
         {"copy:" + whole},
         [] { write_text(KEPT, "stale"); },
         absent({KEPT})},
        {"a kept copy that a lying board overruns is removed",
         [] { return endless_file(3000); },
         {"get", "-a", "/cache/ufs/endless", "/tmp/target/copy"},
         1,
         {"more than the 3000 bytes",
          "the partial copy /tmp/target/.copy.remotefs-partial is removed; /tmp/target/copy was "
          "not created"},
         {},
         [] { write_text(KEPT, std::string(100, 'x')); },
         absent({KEPT, "/tmp/target/copy"})},
        {"a kept copy longer than the file is refused and removed",
         numbered_file,
         resume,
         1,
         {"cannot resume: /tmp/target/.copy.remotefs-partial already has 100001 bytes"},
         {},
         [] { write_text(KEPT, std::string(100001, 'x')); },
         absent({KEPT, "/tmp/target/copy"})},
        {"a kept name that is a symbolic link is not followed",
         numbered_file,
         resume,
         0,
         {},
         {"copy:" + whole},
         [] {
             write_text("/tmp/elsewhere/victim", "precious");
             fs::create_symlink("/tmp/elsewhere/victim", KEPT);
         },
         [](const tool_output&, const scripted_board&) {
             // The command succeeds with a full copy under the real name, while the link in the
             // way stays a link and its target keeps its text. Had the tool taken the link for a
             // kept copy, it would have resumed behind the 8 bytes of "precious" or written over
             // them.
             return read_text("/tmp/elsewhere/victim") == "precious" &&
                            fs::is_symlink(fs::symlink_status(KEPT))
                        ? ""
                        : "the link or its target changed\n";
         }},
    });
}

TEST_F(LyingBoard, ADirectoryWhoseListingFailsIsNotMade) {
    const auto board = [] {
        // The same broken directory is hung in two places: below a good one, where its neighbour
        // ok.txt must still be copied, and as the source of the command itself.
        board_node broken = dir({});
        broken.listing_fails = true;
        return scripted_board(std::map<std::string, board_node>{
            {"/cache/ufs/d", dir({"bad", "ok.txt"})},
            {"/cache/ufs/d/bad", broken},
            {"/cache/ufs/d/ok.txt", file("fine")},
            {"/cache/ufs/broken", broken},
        });
    };
    // Hides the function of the same name above within this test and takes one path. A directory
    // made before its listing failed would stay behind empty and look like the copy of an empty
    // directory.
    const auto absent = [](const std::string& path) {
        return [path](const tool_output&, const scripted_board&) {
            return fs::exists(path) ? path + " was made\n" : "";
        };
    };
    run_cases({
        {"below the top",
         board,
         {"get", "-r", "/cache/ufs/d", TARGET},
         1,
         {"get /cache/ufs/d/bad: "},
         {"d/ok.txt:fine"},
         {},
         absent("/tmp/target/d/bad")},
        {"the top",
         board,
         {"get", "-r", "/cache/ufs/broken", TARGET},
         1,
         {"get /cache/ufs/broken: "},
         {},
         {},
         absent("/tmp/target/broken")},
    });
}

// ---- a board that stops answering -------------------------------------------

// The board takes the nth request of cmd, answers nothing, and Ctrl-C comes.
// The tool waits ten minutes for a reply, so only the interrupt can end it.
std::function<scripted_board()> silent_at(uint8_t cmd, size_t nth) {
    return [cmd, nth] {
        scripted_board board = numbered_file();
        // Both hooks use this one test, so the request that gets the signal is the one left
        // without a reply. If they drifted apart, the tool would be interrupted at another request
        // or wait with nothing to end it.
        const auto silent = [cmd, nth](const board_request& request) {
            return request.cmd == cmd && request.nth == nth;
        };
        board.leaves_unanswered = silent;
        board.before_answer = [silent](pid_t tool, const board_request& request) {
            if (silent(request)) {
                kill(tool, SIGINT);
            }
        };
        return board;
    };
}

TEST_F(LyingBoard, CtrlCEndsAWaitForAReply) {
    const auto make_source = [] {
        mkdir(SOURCE, 0755);
        write_text("/tmp/source/big", std::string(20000, 'b'));
    };
    const std::string whole = numbered(100000);
    std::vector<board_case> cases = {
        {"a stat",
         silent_at(RFS_CMD_STAT, 1),
         {"stat", "/cache/ufs/f"},
         130,
         {"stat /cache/ufs/f: interrupted"}},
        {"a get's read: the partial copy is kept",
         silent_at(RFS_CMD_READ, 3),
         {"get", "/cache/ufs/f", "/tmp/target/copy"},
         130,
         {"get /cache/ufs/f: interrupted after 2972 bytes of 100000",
          "the partial copy is kept as /tmp/target/.copy.remotefs-partial"},
         {".copy.remotefs-partial"},
         {},
         [whole](const tool_output&, const scripted_board&) {
             // Here the length is exact, unlike in the Ctrl-C case above: the third read is never
             // answered, so nothing can be added to the copy after the signal.
             return read_text(KEPT) == whole.substr(0, 2972) ? ""
                                                             : "the kept copy is not the first "
                                                               "2972 bytes\n";
         }},
        {"a put's write",
         silent_at(RFS_CMD_WRITE, 2),
         {"put", "/tmp/source/big", "/cache/ufs/big"},
         130,
         {"put /cache/ufs/big: interrupted after 1486 bytes"},
         {},
         make_source},
    };
    for (board_case& c : cases) {
        // Set in a loop because it is the last field, and giving it in the table would mean
        // writing out the ones before it. The limit for the whole run stays at 60 seconds, so a
        // tool that sat out the ten minutes would be reported as not having ended.
        c.reply_timeout = std::chrono::minutes(10);
    }
    run_cases(cases);
}

// ---- what the summaries and failure lines say -------------------------------

run_check out_holds(std::string part) {
    return [part](const tool_output& run, const scripted_board&) {
        return contains(run.out, part) ? "" : "standard output lacks: " + part + "\n";
    };
}

// Every source or entry a transfer leaves out after a failure line counts
// as skipped in its summary, beside those that are no regular files.
TEST_F(LyingBoard, EntriesLeftOutAfterAFailureCountAsSkipped) {
    const auto board = [] {
        board_node broken = dir({});
        broken.listing_fails = true;
        // Three of the four names in /cache/ufs/d fail, each in its own way: "../x" is refused,
        // "bad" cannot be listed, and "ghost" has no node, so its stat fails. That makes the "3
        // skipped" of the first case, beside the 4 bytes of "fine".
        return scripted_board(std::map<std::string, board_node>{
            {"/cache/ufs", dir({})},
            {"/cache/ufs/d", dir({"../x", "bad", "ghost", "ok.txt"})},
            {"/cache/ufs/d/bad", broken},
            {"/cache/ufs/d/ok.txt", file("fine")},
        });
    };
    const auto make_source = [] {
        mkdir(SOURCE, 0755);
        mkdir("/tmp/source/sub", 0755);
        write_text("/tmp/source/a", "aaa");
    };
    run_cases({
        {"a refused name, a failed listing and a failed stat in a tree",
         board,
         {"get", "-r", "/cache/ufs/d", TARGET},
         1,
         {"refused the listed name \"../x\"", "get /cache/ufs/d/bad: ", "get /cache/ufs/d/ghost: "},
         {"d/ok.txt:fine"},
         {},
         out_holds("1 file pulled, 3 skipped, 4 bytes in ")},
        {"a directory among the sources of a get without -r",
         board,
         {"get", "/cache/ufs/d/ok.txt", "/cache/ufs/d", TARGET},
         1,
         {"get /cache/ufs/d: is a directory (get -r copies a tree); /tmp/target/d was not "
          "created"},
         {"ok.txt:fine"},
         {},
         out_holds("1 file pulled, 1 skipped, 4 bytes in ")},
        {"a missing source of a get",
         board,
         {"get", "/cache/ufs/d/ok.txt", "/cache/ufs/none", TARGET},
         1,
         {"get /cache/ufs/none: "},
         {"ok.txt:fine"},
         {},
         out_holds("1 file pulled, 1 skipped, 4 bytes in ")},
        {"a directory among the sources of a put without -r",
         board,
         {"put", "/tmp/source/a", "/tmp/source/sub", "/cache/ufs/"},
         1,
         {"put /tmp/source/sub: is a directory (put -r copies a tree)"},
         {},
         make_source,
         out_holds("1 file pushed, 1 skipped, 3 bytes in ")},
    });
}

// A write that comes up short asks the board's statfs why: with no room
// left, the line says the board is full; with room, it gives the answer.
TEST_F(LyingBoard, AShortWriteSaysWhetherTheBoardIsFull) {
    const auto board = [](uint64_t free_blocks) {
        return [free_blocks] {
            scripted_board full(std::map<std::string, board_node>{{"/cache/ufs", dir({})}});
            // Room for two full packets and a little: 2 times 1486 is 2972, so the third write
            // stores the 28 bytes that are left and comes up short. Both expected messages are
            // built from these numbers.
            full.write_room = 3000;
            full.free_blocks = free_blocks;
            return full;
        };
    };
    const auto make_source = [] {
        mkdir(SOURCE, 0755);
        write_text("/tmp/source/big", std::string(200000, 'b'));
    };
    const std::vector<std::string> put = {"put", "/tmp/source/big", "/cache/ufs/big"};
    const auto says_no_space = [](bool expected) {
        return [expected](const tool_output& run, const scripted_board& used) {
            std::string wrong;
            // One test for both directions: the words must be there when no blocks are free, and
            // must be absent when some are, although the write came up short in the same way.
            if (contains(run.err, "no space left") != expected) {
                wrong += expected ? "no word of a full board\n" : "a full board claimed\n";
            }
            // Exactly one request: none would mean the tool guessed at the cause, and more would
            // mean it asked again for the same failure.
            if (used.requests_of(RFS_CMD_STATFS) != 1) {
                wrong += std::to_string(used.requests_of(RFS_CMD_STATFS)) + " statfs requests\n";
            }
            return wrong;
        };
    };
    run_cases({
        {"no free blocks",
         board(0),
         put,
         1,
         {"put /cache/ufs/big: failed after 2972 bytes: no space left on the board (the write "
          "of 1486 bytes at offset 2972 of /cache/ufs/big stored 28; its file system has 0 "
          "blocks free)"},
         {},
         make_source,
         says_no_space(true)},
        {"free blocks left",
         board(1000),
         put,
         1,
         {"put /cache/ufs/big: failed after 2972 bytes: write of 1486 bytes at offset 2972 of "
          "/cache/ufs/big answered status 0, 28 bytes written"},
         {},
         make_source,
         says_no_space(false)},
    });
}

// ---- what get -p takes from the board ----------------------------------------

// get -p gives the copy the board's permission bits, and nothing more of
// its mode: set-id, sticky and a type that is no file's are the board's word.
TEST_F(LyingBoard, GetKeepsNoSetIdBitABoardClaims) {
    // The mode is the whole st_mode with its type bits: 0100000 marks a regular file, so 0104755
    // is a regular file with set-uid and 0755.
    const auto board = [](uint32_t mode) {
        return [mode] {
            board_node claimed = file("bits");
            claimed.mode = mode;
            return scripted_board(std::map<std::string, board_node>{{"/cache/ufs/f", claimed}});
        };
    };
    const auto mode_is = [](mode_t expected) {
        return [expected](const tool_output&, const scripted_board&) -> std::string {
            struct stat info {};
            if (stat("/tmp/target/f", &info) != 0) {
                return "/tmp/target/f is not there\n";
            }
            // The mask 07777 keeps the set-id and sticky bits in the comparison; with 0777 a copy
            // that had kept set-uid would pass. A failure prints the mode in decimal, so 0755
            // appears as 493.
            return (info.st_mode & 07777) == expected
                       ? ""
                       : "mode " + std::to_string(info.st_mode & 07777) + "\n";
        };
    };
    run_cases({
        {"set-uid, set-gid and sticky",
         board(0107777),
         {"get", "-p", "/cache/ufs/f", TARGET},
         0,
         {},
         {"f:bits"},
         {},
         mode_is(0777)},
        {"set-uid alone",
         board(0104755),
         {"get", "-p", "/cache/ufs/f", TARGET},
         0,
         {},
         {"f:bits"},
         {},
         mode_is(0755)},
        {"read-only",
         board(0100400),
         {"get", "-p", "/cache/ufs/f", TARGET},
         0,
         {},
         {"f:bits"},
         {},
         mode_is(0400)},
    });
}

// ---- figures at the edge of their range --------------------------------------

// A statfs record's fields are 64 bits each: df takes any of them, and
// their products (blocks times block size), without wrapping around. Each
// case says what the line after df's heading holds.
TEST_F(LyingBoard, DfFiguresDoNotOverflow) {
    // The largest value shows a wrap at once: multiplied by itself in 64 bits it gives 1, while
    // the true product is just below 2^128. Divided by 1024 that is the 36-digit number expected
    // below, and in units of 2^80 it is 2^48, the 281474976710656.0Y of df -h.
    const uint64_t most = UINT64_MAX;
    const auto board = [](rfs_statfs_record record) {
        return [record] {
            scripted_board lying(std::map<std::string, board_node>{{"/cache/ufs", dir({})}});
            lying.statfs_answer = record;
            return lying;
        };
    };
    // Every byte 0xFF: nothing used, 2^128 - 2^65 + 1 bytes free.
    const rfs_statfs_record all_ones = {most, most, most, most, most, most, most, most};
    // Every block and inode used.
    const rfs_statfs_record full = {0x01021994, most, most, 0, 0, most, 0, 255};
    // The expected lines include the spaces between the columns, so these cases fix the layout for
    // the widest figures as well as the arithmetic. The "100%" needs care of its own: used times
    // 100 no longer fits in 128 bits.
    const auto prints = [](std::string line) {
        return [line](const tool_output& run, const scripted_board&) {
            return contains(run.out, line) ? std::string()
                                           : "standard output lacks: " + line + "\n";
        };
    };
    run_cases({
        {"df of all ones: 1K blocks",
         board(all_ones),
         {"df"},
         0,
         {},
         {},
         {},
         prints(" 332306998946228968189922968051122176            0 "
                "332306998946228968189922968051122176   0%  /cache/ufs/\n")},
        {"df -h of all ones",
         board(all_ones),
         {"df", "-h"},
         0,
         {},
         {},
         {},
         prints(" 281474976710656.0Y        0 281474976710656.0Y   0%  /cache/ufs/\n")},
        {"df -i of all ones",
         board(all_ones),
         {"df", "-i"},
         0,
         {},
         {},
         {},
         prints(" 18446744073709551615          0 18446744073709551615    0%  /cache/ufs/\n")},
        {"df of a full one",
         board(full),
         {"df"},
         0,
         {},
         {},
         {},
         prints("tmpfs     332306998946228968189922968051122176 "
                "332306998946228968189922968051122176            0 100%  /cache/ufs/\n")},
        {"df -h of a full one",
         board(full),
         {"df", "-h"},
         0,
         {},
         {},
         {},
         prints("tmpfs     281474976710656.0Y 281474976710656.0Y        0 100%  /cache/ufs/\n")},
        {"df -i of a full one",
         board(full),
         {"df", "-i"},
         0,
         {},
         {},
         {},
         prints("tmpfs     18446744073709551615 18446744073709551615          0  100%  "
                "/cache/ufs/\n")},
    });
}

// ---- a source named on the command line that is no regular file -------------

scripted_board board_with_a_fifo() {
    // The FIFO is listed beside a regular file, so the same board serves a single named source, a
    // list of sources and a pattern that matches both.
    board_node fifo = file("");
    fifo.mode = 010644;
    return scripted_board(std::map<std::string, board_node>{
        {"/cache/ufs", dir({"fifo", "ok.txt"})},
        {"/cache/ufs/fifo", fifo},
        {"/cache/ufs/ok.txt", file("fine")},
    });
}

run_check out_lacks(std::string part) {
    // For commands whose single source was refused: the failure line says it all, and a summary
    // that counts 0 files must not follow it.
    return [part](const tool_output& run, const scripted_board&) {
        return contains(run.out, part) ? "standard output holds: " + part + "\n" : "";
    };
}

// A command that was asked for a file and copied none of it fails; in a tree
// such an entry is skipped, as before.
TEST_F(LyingBoard, ANamedSourceThatIsNoRegularFileFails) {
    const auto make_fifo = [] {
        mkdir(SOURCE, 0755);
        mkfifo("/tmp/source/fifo", 0644);
    };
    const auto make_two = [] {
        mkdir(SOURCE, 0755);
        write_text("/tmp/source/a", "aaa");
        write_text("/tmp/source/b", "bbb");
    };
    // With one source nothing is copied and no summary is expected. With several the rest is
    // copied and the refused one counts as skipped, but the status is 1 in either case, unlike for
    // a FIFO met inside a tree.
    run_cases({
        {"a get of a FIFO on the board",
         board_with_a_fifo,
         {"get", "/cache/ufs/fifo", "/tmp/target/copy"},
         1,
         {"get /cache/ufs/fifo: is not a regular file; /tmp/target/copy was not created"},
         {},
         {},
         out_lacks("0 files pulled")},
        {"a get of several, one a FIFO: the rest is copied",
         board_with_a_fifo,
         {"get", "/cache/ufs/fifo", "/cache/ufs/ok.txt", TARGET},
         1,
         {"get /cache/ufs/fifo: is not a regular file"},
         {"ok.txt:fine"},
         {},
         out_holds("1 file pulled, 1 skipped")},
        {"a get of a glob that matches a FIFO",
         board_with_a_fifo,
         {"get", "/cache/ufs/*", TARGET},
         1,
         {"get /cache/ufs/fifo: is not a regular file"},
         {"ok.txt:fine"},
         {},
         out_holds("1 file pulled, 1 skipped")},
        {"a put of a local FIFO",
         board_with_a_fifo,
         {"put", "/tmp/source/fifo", "/cache/ufs/"},
         1,
         {"put /tmp/source/fifo: is not a regular file"},
         {},
         make_fifo,
         out_lacks("0 files pushed")},
        {"a put of a file that is a FIFO once it is opened",
         [] {
             scripted_board board = board_with_a_fifo();
             board.before_answer = [](pid_t, const board_request& request) {
                 // The first open on the board is for a, the first source. By then both names have
                 // been given as regular files and b has not been opened, so the tool meets the
                 // FIFO when it comes to open b and must judge what it opened.
                 if (request.cmd == RFS_CMD_OPEN && request.nth == 1 &&
                     unlink("/tmp/source/b") == 0) {
                     mkfifo("/tmp/source/b", 0644);
                 }
             };
             return board;
         },
         {"put", "/tmp/source/a", "/tmp/source/b", "/cache/ufs/"},
         1,
         {"put /tmp/source/b: is not a regular file"},
         {},
         make_two,
         out_holds("1 file pushed, 1 skipped")},
    });
}

// ls -l stats each entry between two steps of its walk, which prints as it
// goes: a stat that comes back later than the walk's idle limit ends the
// walk (a new one would list again what was printed), and says so.
TEST_F(LyingBoard, AWalkThatLapsesAfterPrintingEndsThere) {
    const auto slow_stats = [] {
        scripted_board board(
            std::map<std::string, board_node>{{"/cache/ufs/slow", dir({"a", "b", "c"})},
                                              {"/cache/ufs/slow/a", file("1")},
                                              {"/cache/ufs/slow/b", file("2")},
                                              {"/cache/ufs/slow/c", file("3")}});
        board.before_answer = [](pid_t, const board_request& request) {
            if (request.cmd == RFS_CMD_STAT && request.path == "/cache/ufs/slow/a") {
                // Delays the answer to the stat of "a" by a little more than the idle limit. That
                // is well within the 5 seconds the tool waits for a reply, so the stat succeeds
                // and it is the walk that lapses, between its first and second step.
                std::this_thread::sleep_for(std::chrono::milliseconds(RFS_LIST_IDLE_MS + 100));
            }
        };
        return board;
    };
    run_cases({
        {"ls -l",
         slow_stats,
         {"ls", "-l", "/cache/ufs/slow"},
         1,
         {"ls /cache/ufs/slow: the walk lapsed after 1 entries (a step came 1000 ms or more "
          "after the last); the listing is incomplete\n"},
         {},
         {},
         [](const tool_output& run, const scripted_board& board) {
             std::string wrong;
             // One line feed means that "a" was printed once, its late stat included, and that
             // neither b nor c followed.
             if (std::count(run.out.begin(), run.out.end(), '\n') != 1) {
                 wrong += "printed: " + run.out;
             }
             // A single list step shows that the tool noticed the lapse by itself: it neither
             // asked the old walk for its next entry nor began a new one.
             if (board.requests_of(RFS_CMD_LIST) != 1) {
                 wrong += std::to_string(board.requests_of(RFS_CMD_LIST)) + " list steps\n";
             }
             return wrong;
         }},
    });
}

} // namespace
#endif
