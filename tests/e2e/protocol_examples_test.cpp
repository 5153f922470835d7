// SPDX-License-Identifier: MIT
// The worked examples of docs/protocol.md, replayed against the real daemon
// in a throw-away root: each `exchange` block's requests are written to the
// channel as they stand, and what comes back (acknowledgement, reply frame)
// and what the daemon prints are compared with the block byte for byte. So
// the reference cannot drift from the code, in either direction.
//
// Block lines (the document explains them to its readers):
//   setup: file PATH "TEXT" [mode=OCTAL] [mtime=SECONDS] | dir PATH | card
//        | open PATH as N
//   send: HEX            one write to the channel
//   recv: HEX | none     all the daemon writes back for that read; ".." = any byte
//   log: TEXT            what it prints for that read; \n \r \\ escapes, <n> = a number
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "sandbox/daemon_session.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace std::chrono_literals;

// ---- The document ------------------------------------------------------------

struct expected_byte {
    // Ignored when `any` is set; parse_line stores 0 there and the comparison skips it.
    uint8_t value;
    bool any; // ".." in the document
};

// One `send` line and what must come of it. An empty `recv` demands silence, whether the block
// says `recv: none` or has no recv line at all.
struct exchange_step {
    std::vector<uint8_t> send;
    std::vector<expected_byte> recv;
    std::string log; // unescaped, the lines of the step joined
    // Tells a step with no log line, whose output is not compared, from one whose expected log is
    // empty.
    bool has_log = false;
};

// One setup line. `kind` decides which fields count: `content`, `mode` and `mtime` belong to FILE,
// `descriptor` to OPEN, and CARD uses none of them.
struct setup_action {
    enum step { FILE, DIR, CARD, OPEN } kind;
    std::string path;
    std::string content;
    // Left unset, the file keeps the permissions it was created with.
    std::optional<mode_t> mode;
    // Seconds since the epoch; make_entry gives the access time the same value.
    std::optional<long> mtime;
    int32_t descriptor = -1;
};

struct worked_example {
    std::string name;
    int line = 0; // of the block's opening fence
    std::vector<setup_action> setup;
    std::vector<exchange_step> steps;
};

// gtest names a parameter in its listings and failures by this.
void PrintTo(const worked_example& example, std::ostream* out) {
    *out << example.name << " (docs/protocol.md:" << example.line << ")";
}

// Problems are collected here instead of thrown, because the document is also read while gtest
// registers the parameterized tests, when no test is running that could fail.
// EveryExampleBlockIsWellFormed reports them.
struct parsed_document {
    std::vector<worked_example> examples;
    std::vector<std::string> errors;
};

std::string document_path() {
    return std::string(REMOTEFS_SOURCE_DIR) + "/docs/protocol.md";
}

// Blank text has to be answered first: substr() throws when given npos as its start. Once one
// other character is known to exist, the search from the end finds one too.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// The digits are checked before the conversion because stoul alone is laxer: it would read "1g" as
// 1 and accept "+5". The casts keep negative char values away from isxdigit, which is undefined
// for them.
uint8_t hex_byte(const std::string& pair) {
    if (pair.size() != 2 || !isxdigit(static_cast<unsigned char>(pair[0])) ||
        !isxdigit(static_cast<unsigned char>(pair[1]))) {
        throw std::invalid_argument("not a hex byte: '" + pair + "'");
    }
    return static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
}

// C-style escapes of log lines and file contents: \n \r \t \\ \" \xNN.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case 'x':
            // With `\x41`, `i` stands on the 'x': the pair "41" is read after it, and the step of
            // 2 leaves `i` on the '1' for the loop to move past. A pair cut short by the end of
            // the text is refused by hex_byte.
            out += static_cast<char>(hex_byte(text.substr(i + 1, 2)));
            i += 2;
            break;
        default:
            throw std::invalid_argument(std::string("unknown escape \\") + next);
        }
    }
    return out;
}

// The word count is part of each match, so `card` with an extra word ends up as an unknown setup.
// Only `file` takes an open-ended number of words, since its text may contain spaces.
setup_action parse_setup(const std::string& text) {
    setup_action action{};
    const std::vector<std::string> parts = words(text);
    if (parts.empty()) {
        throw std::invalid_argument("empty setup");
    }
    if (parts[0] == "card" && parts.size() == 1) {
        action.kind = setup_action::CARD;
    } else if (parts[0] == "dir" && parts.size() == 2) {
        action.kind = setup_action::DIR;
        action.path = parts[1];
    } else if (parts[0] == "open" && parts.size() == 4 && parts[2] == "as") {
        action.kind = setup_action::OPEN;
        action.path = parts[1];
        action.descriptor = std::stoi(parts[3]);
    } else if (parts[0] == "file" && parts.size() >= 3) {
        action.kind = setup_action::FILE;
        action.path = parts[1];
        // The content is cut from the raw line, not from `parts`, which has lost the exact
        // spacing. Taking the outermost quotes lets the text contain `\"`. Equal positions mean
        // there is just one quote.
        const size_t open_quote = text.find('"');
        const size_t close_quote = text.rfind('"');
        if (open_quote == std::string::npos || close_quote == open_quote) {
            throw std::invalid_argument("file content must be quoted");
        }
        action.content = unescape(text.substr(open_quote + 1, close_quote - open_quote - 1));
        for (const std::string& attribute : words(text.substr(close_quote + 1))) {
            if (attribute.rfind("mode=", 0) == 0) {
                // Base 8, so `mode=600` gives 0600, that is 384.
                action.mode = static_cast<mode_t>(std::stoul(attribute.substr(5), nullptr, 8));
            } else if (attribute.rfind("mtime=", 0) == 0) {
                action.mtime = std::stol(attribute.substr(6));
            } else {
                throw std::invalid_argument("unknown file attribute " + attribute);
            }
        }
    } else {
        throw std::invalid_argument("unknown setup '" + text + "'");
    }
    return action;
}

// Adds one block line to the example. The line is cut at its first colon, so the value may contain
// more of them. Malformed input throws, and read_document turns that into an error with the line
// number.
void parse_line(worked_example& example, const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("no 'key:' in '" + line + "'");
    }
    const std::string key = line.substr(0, colon);
    const std::string value = trim(line.substr(colon + 1));
    if (key == "setup") {
        // prepare() carries out the whole setup before the first send, so a setup line further
        // down would suggest an order that does not happen.
        if (!example.steps.empty()) {
            throw std::invalid_argument("setup after the first send");
        }
        example.setup.push_back(parse_setup(value));
        return;
    }
    if (key == "send") {
        exchange_step step;
        for (const std::string& pair : words(value)) {
            step.send.push_back(hex_byte(pair));
        }
        if (step.send.empty()) {
            throw std::invalid_argument("send without bytes");
        }
        example.steps.push_back(step);
        return;
    }
    if (example.steps.empty()) {
        throw std::invalid_argument(key + " before the first send");
    }
    // recv and log lines belong to the latest send.
    exchange_step& step = example.steps.back();
    if (key == "recv") {
        if (value != "none") {
            for (const std::string& pair : words(value)) {
                step.recv.push_back(pair == ".." ? expected_byte{0, true}
                                                 : expected_byte{hex_byte(pair), false});
            }
        }
    } else if (key == "log") {
        // Several log lines are joined with nothing between them, so line breaks must be spelled
        // `\n`. The value was trimmed before unescaping: a space at either end survives only when
        // written as `\x20`.
        step.log += unescape(value);
        step.has_log = true;
    } else {
        throw std::invalid_argument("unknown key '" + key + "'");
    }
}

// Walks the document with one piece of state: `open_block` is set between an exchange fence and
// its closing fence. Lines outside such a block, other code blocks included, are passed over.
parsed_document read_document() {
    parsed_document document;
    std::ifstream in(document_path());
    if (!in) {
        document.errors.push_back("cannot read " + document_path());
        return document;
    }
    std::optional<worked_example> open_block;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!open_block) {
            if (line.rfind("```exchange", 0) == 0) {
                open_block = worked_example{};
                // 11 is the length of the fence "```exchange"; the rest of the line is the name.
                open_block->name = trim(line.substr(11));
                open_block->line = number;
            }
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            // A block without a send would pass without testing anything, so it becomes an error
            // and not an example.
            if (open_block->steps.empty()) {
                document.errors.push_back("line " + std::to_string(open_block->line) + ": " +
                                          open_block->name + " sends nothing");
            } else {
                document.examples.push_back(*open_block);
            }
            open_block.reset();
            continue;
        }
        const std::string content = trim(line);
        // Blank lines and lines starting with '#' may be used freely inside a block.
        if (content.empty() || content[0] == '#') {
            continue;
        }
        try {
            parse_line(*open_block, content);
        } catch (const std::exception& error) {
            // Reading goes on after a bad line, so one run lists all the bad lines and not just
            // the first.
            document.errors.push_back("line " + std::to_string(number) + ": " + error.what());
        }
    }
    if (open_block) {
        document.errors.push_back(open_block->name + ": block not closed");
    }
    return document;
}

// Parsed on first use and then shared by the test registration and the well-formedness test, so
// both see the same result. A function-local static also avoids depending on the order in which
// globals are initialised.
const parsed_document& the_document() {
    static const parsed_document document = read_document();
    return document;
}

// ---- The daemon under test -----------------------------------------------------

// An emulated daemon answers slower; these only bound a wedged exchange.
constexpr auto LOG_LIMIT = 10s;
// Bounds the wait for the expected bytes; a step whose reply is too short takes this long to fail.
constexpr auto REPLY_LIMIT = 5s;
// After the expected bytes, how long to listen for bytes that should not come.
constexpr auto QUIET_PERIOD = 150ms;

// channel_peer::send takes this text in the daemon's output as the sign that a read has been dealt
// with.
const std::string READ_RESULT_LINE = "rFsi search ret ";

// Writes expected bytes in the document's own notation, ".." included, so that a failure message
// can be held against the block.
std::string hex(const std::vector<expected_byte>& bytes) {
    std::string out;
    for (const expected_byte& byte : bytes) {
        out += byte.any ? std::string("..") : e2e::hex_text({byte.value});
        out += ' ';
    }
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

// The expected log of one read as a pattern: literal text, <n> a number.
std::regex log_pattern(const std::string& expected) {
    // Matches each character with a meaning in a regex; the replacement `\$&` puts a backslash
    // before the character found.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    size_t from = 0;
    // Each round escapes the literal text before a `<n>` and then adds the number pattern: "a.b
    // <n>" becomes "a\.b -?[0-9]+". The step of 3 skips the marker itself.
    for (size_t at; (at = expected.find("<n>", from)) != std::string::npos; from = at + 3) {
        pattern += std::regex_replace(expected.substr(from, at - from), special, R"(\$&)");
        pattern += "-?[0-9]+";
    }
    // What follows the last `<n>`, or the whole text when there is none.
    pattern += std::regex_replace(expected.substr(from), special, R"(\$&)");
    return std::regex(pattern);
}

// The test's end of the daemon's channel. It keeps a reference to the session, which must
// therefore outlive it.
class channel_peer {
  public:
    explicit channel_peer(sandbox::daemon_session& session) : session_(session) {}

    // Writes one request and waits until the daemon has logged the read's
    // result: by then it has written everything it will write for it.
    // Returns what it printed for the read.
    std::string send(const std::vector<uint8_t>& bytes) {
        // Taken before the write, so that the result line of an earlier read cannot be mistaken
        // for this one's.
        const size_t from = session_.stdout_text().size();
        const ssize_t written = write(session_.channel(), bytes.data(), bytes.size());
        // A partial write counts as a failure: sending the rest separately would no longer be the
        // single write that the document describes.
        if (written != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("writing the channel failed: " + std::string(strerror(errno)));
        }
        const size_t result = session_.wait_for_stdout(READ_RESULT_LINE, from, LOG_LIMIT);
        if (result == std::string::npos) {
            throw std::runtime_error(
                "the daemon logged no read result for " + e2e::hex_text(bytes) +
                "; it printed: " + e2e::shown(session_.stdout_text().substr(from)));
        }
        // The start of the result line can show up before its end. Waiting for the newline makes
        // sure the number in it is complete.
        const size_t end = session_.wait_for_stdout("\n", result, LOG_LIMIT);
        if (end == std::string::npos) {
            throw std::runtime_error("the read result line did not end");
        }
        std::string printed = session_.stdout_text().substr(from, end - from);
        // The previous line's "\r" follows its "\n" in the next flush.
        if (!printed.empty() && printed[0] == '\r') {
            printed.erase(0, 1);
        }
        return printed;
    }

    // Reads at least `count` bytes (waiting up to REPLY_LIMIT) and, unless
    // only those are wanted, whatever else arrives within the quiet period.
    std::vector<uint8_t> receive(size_t count, bool listen_after = true) {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + REPLY_LIMIT;
        // May collect more than `count`, since a read takes whatever is there. A count of 0 skips
        // this loop and goes straight to listening.
        while (got.size() < count && read_some(got, deadline)) {
        }
        // The deadline is worked out anew for each read, so every arrival restarts the quiet
        // period and the loop ends only after a full period without bytes.
        while (listen_after && read_some(got, std::chrono::steady_clock::now() + QUIET_PERIOD)) {
        }
        return got;
    }

  private:
    // Appends what one read delivers. A timeout, an error and end of file all give false; the
    // caller notices them only by the bytes that are missing.
    bool read_some(std::vector<uint8_t>& into, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Must come before poll(), which would wait without limit on a negative timeout. The cast
        // rounds down, so less than a millisecond counts as no time left.
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{session_.channel(), POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        uint8_t buffer[2048];
        const ssize_t got = read(session_.channel(), buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        into.insert(into.end(), buffer, buffer + got);
        return true;
    }

    sandbox::daemon_session& session_;
};

// Wraps a packet as start byte, length with the high byte first, start byte, packet, checksum, end
// byte. A packet of 300 bytes has the length bytes 01 2C. The checksum covers the packet alone,
// and the length field limits it to 65535 bytes.
std::vector<uint8_t> frame_of(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame = {RFS_FRAME_START, static_cast<uint8_t>(packet.size() >> 8),
                                  static_cast<uint8_t>(packet.size()), RFS_FRAME_START};
    frame.insert(frame.end(), packet.begin(), packet.end());
    frame.push_back(rfs_checksum8(packet.data(), static_cast<uint16_t>(packet.size())));
    frame.push_back(RFS_FRAME_END);
    return frame;
}

// Opens PATH read-write through the protocol until the daemon hands out the
// wanted descriptor; the descriptors before it stay open.
void open_until(channel_peer& peer, const setup_action& action) {
    std::vector<uint8_t> packet = {
        RFS_KIND_FILE_PACKET, RFS_ORIGIN_PATH, RFS_CMD_OPEN, 0, 0, 0, 0, 0};
    // The path goes in without a terminating NUL; the delimiter that starts the trailer marks its
    // end.
    packet.insert(packet.end(), action.path.begin(), action.path.end());
    // Layout: delimiter at 0, the open flags in bytes 1 to 4, a second delimiter at 5, and a zero
    // word in bytes 6 to 9, both words little-endian.
    uint8_t trailer[RFS_OPEN_TRAILER_SIZE] = {RFS_OPEN_DELIMITER};
    rfs_store_le32(trailer + 1, O_RDWR);
    trailer[5] = RFS_OPEN_DELIMITER;
    rfs_store_le32(trailer + 6, 0);
    packet.insert(packet.end(), trailer, trailer + sizeof trailer);
    const std::vector<uint8_t> request = frame_of(packet);
    // "OK", then the reply frame of a header and the 4-byte value.
    constexpr size_t ANSWER_SIZE =
        2 + RFS_FRAME_OVERHEAD + RFS_PACKET_HEADER_SIZE + RFS_VALUE_REPLY_SIZE;
    constexpr size_t VALUE_AT = 2 + RFS_FRAME_HEAD_SIZE + RFS_PACKET_HEADER_SIZE;
    // Relies on an open returning the lowest free descriptor. To reach 5 from nothing takes at
    // most six opens, 0 to 5, hence the `<=`.
    for (int attempt = 0; attempt <= action.descriptor; ++attempt) {
        peer.send(request);
        // The size of the answer is known, so listening on for stray bytes would only add a quiet
        // period to each attempt.
        const std::vector<uint8_t> answer = peer.receive(ANSWER_SIZE, false);
        if (answer.size() != ANSWER_SIZE) {
            throw std::runtime_error("setup open of " + action.path + " was answered " +
                                     e2e::hex_text(answer));
        }
        const int32_t value = rfs_load_le32_signed(answer.data() + VALUE_AT);
        if (value == action.descriptor) {
            return;
        }
        // A negative value is a failed open. A value above the wanted one means that the wanted
        // one is already taken, and more opens would not free it.
        if (value < 0 || value > action.descriptor) {
            throw std::runtime_error("setup open of " + action.path + " gave descriptor " +
                                     std::to_string(value) + ", not " +
                                     std::to_string(action.descriptor));
        }
    }
    throw std::runtime_error("setup open never gave descriptor " +
                             std::to_string(action.descriptor));
}

// Runs inside the daemon's root: the file or directory of a setup line.
int make_entry(const setup_action& action) {
    std::string made;
    const std::string& path = action.path;
    // For a directory the whole path may be walked; for a file the walk stops at the slash before
    // its name.
    const size_t last = action.kind == setup_action::DIR ? path.size() : path.rfind('/');
    // Makes the parents from the top down. For "/a/b/c.txt" the slashes at 2 and 4 give "/a" and
    // then "/a/b"; starting at 1 skips the root.
    for (size_t slash = path.find('/', 1); slash != std::string::npos && slash <= last;
         slash = path.find('/', slash + 1)) {
        // The result is ignored because a parent may well exist already. If one is really missing,
        // the mkdir or open below fails.
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    if (action.kind == setup_action::DIR) {
        // A directory that is already there is as good as a new one. Each failing step of this
        // function returns its own non-zero code.
        return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : 1;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return 2;
    }
    const bool written = write(fd, action.content.data(), action.content.size()) ==
                         static_cast<ssize_t>(action.content.size());
    close(fd);
    if (!written) {
        return 3;
    }
    // Done after writing, and by chmod because the mode passed to open() is reduced by the umask
    // while this one is applied as given.
    if (action.mode && chmod(path.c_str(), *action.mode) != 0) {
        return 4;
    }
    // Has to come last: writing the content would set the modification time to now again.
    if (action.mtime) {
        const timespec times[2] = {{*action.mtime, 0}, {*action.mtime, 0}};
        if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
            return 5;
        }
    }
    return 0;
}

// The session returns once the daemon has opened its channel; it creates its
// storage roots just after (slowly, under an emulator). Setup waits for them,
// so that what it makes is not made first, and a card has its mount point.
void wait_for_storage_roots(sandbox::daemon_session& session) {
    const auto deadline = std::chrono::steady_clock::now() + LOG_LIMIT;
    while (session.run_inside([] {
        return access("/cache/ufs", F_OK) == 0 && access("/media/sdcard", F_OK) == 0 &&
                       access("/data/acdb", F_OK) == 0
                   ? 0
                   : 1;
    }) != 0) {
        // Checked after a failed look, so the directories are tested at least once however late it
        // is.
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the daemon did not create its storage roots");
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Carries out the setup lines in document order, so an `open` can use a file made by a line above
// it. Any failure throws and ends the test before its first send.
void prepare(sandbox::daemon_session& session, channel_peer& peer, const worked_example& example) {
    if (!example.setup.empty()) {
        wait_for_storage_roots(session);
    }
    for (const setup_action& action : example.setup) {
        switch (action.kind) {
        case setup_action::CARD:
            session.insert_card();
            break;
        case setup_action::FILE:
        case setup_action::DIR:
            if (session.run_inside([&action] { return make_entry(action); }) != 0) {
                throw std::runtime_error("setup could not make " + action.path);
            }
            break;
        case setup_action::OPEN:
            // This uses the same channel as the steps; open_until reads each answer itself, so
            // none is left over for the first step's recv.
            open_until(peer, action);
            break;
        }
    }
}

// gtest accepts only letters, digits and underscores in a parameter name, so "open a file" becomes
// "open_a_file".
std::string test_name(const std::string& example) {
    std::string name;
    for (char c : example) {
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

TEST(ProtocolDocument, EveryExampleBlockIsWellFormed) {
    const parsed_document& document = the_document();
    for (const std::string& error : document.errors) {
        ADD_FAILURE() << document_path() << ": " << error;
    }
    // Without this check, a document whose fences are no longer recognised would simply yield no
    // examples to replay.
    EXPECT_FALSE(document.examples.empty()) << "no exchange blocks in " << document_path();
    std::vector<std::string> names;
    for (const worked_example& example : document.examples) {
        EXPECT_FALSE(example.name.empty())
            << "an example at line " << example.line << " has no name";
        for (const std::string& seen : names) {
            // Compares the converted names, since "a-b" and "a b" differ in the document but both
            // become "a_b", and gtest needs distinct names.
            EXPECT_NE(test_name(seen), test_name(example.name)) << "two examples named " << seen;
        }
        names.push_back(example.name);
    }
}

class ProtocolExample : public testing::TestWithParam<worked_example> {};

// Each example gets a session of its own, so files and descriptors from one do not reach the next;
// the steps within an example share it. `session` is declared before `peer` so that it is
// destroyed after it.
TEST_P(ProtocolExample, DaemonAnswersAsDocumented) {
    const worked_example& example = GetParam();
    SCOPED_TRACE("docs/protocol.md:" + std::to_string(example.line) + " (" + example.name + ")");
    sandbox::daemon_session session(e2e::daemon_options());
    channel_peer peer(session);
    prepare(session, peer, example);

    int number = 0;
    for (const exchange_step& step : example.steps) {
        ++number;
        SCOPED_TRACE("send #" + std::to_string(number) + ": " + e2e::hex_text(step.send));
        // The order matters: send() returns once the daemon has logged its result, so the reply is
        // already written when receive() starts to collect it.
        const std::string printed = peer.send(step.send);
        const std::vector<uint8_t> got = peer.receive(step.recv.size());

        // Comparing the sizes first keeps the index within both vectors and makes missing or
        // surplus bytes a mismatch. The checks are EXPECTs, so the later steps still run after a
        // failure.
        bool same = got.size() == step.recv.size();
        for (size_t i = 0; same && i < got.size(); ++i) {
            same = step.recv[i].any || step.recv[i].value == got[i];
        }
        EXPECT_TRUE(same) << "recv: " << (step.recv.empty() ? "none" : hex(step.recv))
                          << "\n got: " << (got.empty() ? "none" : e2e::hex_text(got));

        if (step.has_log) {
            // The last line's "\r" is still in the daemon's buffer.
            std::string expected = step.log;
            if (!expected.empty() && expected.back() == '\r') {
                expected.pop_back();
            }
            // regex_match must cover the whole text, so an extra line printed by the daemon fails
            // just as a missing one does.
            EXPECT_TRUE(std::regex_match(printed, log_pattern(expected)))
                << "log: " << e2e::shown(step.log) << "\n got: " << e2e::shown(printed);
        }
    }
}

// Makes one test of each block, named after it, so that a single example can be picked with a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, ProtocolExample,
                         testing::ValuesIn(the_document().examples),
                         [](const testing::TestParamInfo<worked_example>& example) {
                             return test_name(example.param.name);
                         });

} // namespace
