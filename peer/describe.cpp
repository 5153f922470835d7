// SPDX-License-Identifier: MIT
#include "peer/describe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "peer/hex.h"
#include "peer/reply_records.h"
#include "protocol/protocol.h"

namespace peer {
namespace {

// The text form of one packet's data, in the order it will be printed. The view_ functions below
// fill it and never print, so decode_packet can put each field on its own line and
// summarize_packet can join the same fields into one. An entry in problems does not stop the
// filling: a packet can have both readable fields and complaints.
struct data_view {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> problems;
    void add(std::string name, std::string value) {
        fields.emplace_back(std::move(name), std::move(value));
    }
};

std::string hex32(uint32_t value) {
    // The longest text is 0xFFFFFFFF with its NUL, 11 bytes, so 16 are enough.
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string octal(uint32_t value) {
    // A 32-bit value has at most 11 octal digits; with the leading 0 and the NUL that makes 13
    // bytes. The prefix is added unconditionally, so zero comes out as "00".
    char text[16];
    snprintf(text, sizeof text, "0%o", value);
    return text;
}

std::string whence_text(int32_t whence) {
    switch (whence) {
    case SEEK_SET:
        return std::to_string(whence) + " (SEEK_SET)";
    case SEEK_CUR:
        return std::to_string(whence) + " (SEEK_CUR)";
    case SEEK_END:
        return std::to_string(whence) + " (SEEK_END)";
    default:
        return std::to_string(whence) + " (not a whence)";
    }
}

std::string byte_count(size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

void view_path(data_view& view, const char* name, const uint8_t* data, size_t length) {
    view.add(name, quote_bytes(data, length, RFS_PATH_ARG_MAX + 8));
    // The length is that of the path alone: view_open has taken off its trailer and view_two_paths
    // leaves out the NULs. The path is shown first, so an empty or overlong one is still visible
    // beside its problem.
    if (length == 0 || length > RFS_PATH_ARG_MAX) {
        view.problems.push_back(std::string(name) + " of " + byte_count(length) +
                                ": the service takes 1 to " + std::to_string(RFS_PATH_ARG_MAX));
    }
}

void expect_data_length(data_view& view, const bytes& data, size_t expected, const char* what) {
    // A mismatch is only recorded here and control returns to the caller as usual. A caller that
    // goes on to load from data must therefore test the size again itself, as the value and record
    // cases of view_reply do.
    if (data.size() != expected) {
        view.problems.push_back(std::string(what) + " carries " + byte_count(data.size()) +
                                ", expected " + byte_count(expected));
    }
}

// The fields of read, lseek and ftrunc.
void view_fields(data_view& view, const packet_fields& packet) {
    const bytes& data = packet.data;
    const size_t n = data.size();
    switch (packet.cmd) {
    case RFS_CMD_READ:
        // The size must match exactly before the count is shown, because the service does not
        // answer a read request of another size. lseek and ftrunc below are more lenient: they
        // show their fields whenever enough bytes are there.
        if (n == RFS_READ_REQUEST_SIZE) {
            view.add("count", std::to_string(rfs_load_le32(&data[RFS_READ_COUNT])));
        } else {
            view.problems.push_back("read data must be 4 bytes (the service leaves it "
                                    "unanswered), has " +
                                    byte_count(n));
        }
        return;
    case RFS_CMD_LSEEK:
        // Two separate tests: 12 bytes of data give offset, whence and a problem, while 4 bytes
        // give the problem alone. The first test is also what keeps the loads inside data.
        if (n >= RFS_LSEEK_REQUEST_SIZE) {
            view.add("offset", std::to_string(rfs_load_le32_signed(&data[RFS_LSEEK_OFFSET])));
            view.add("whence", whence_text(rfs_load_le32_signed(&data[RFS_LSEEK_WHENCE])));
        }
        if (n != RFS_LSEEK_REQUEST_SIZE) {
            view.problems.push_back("lseek data should be 8 bytes, has " + byte_count(n));
        }
        return;
    case RFS_CMD_FTRUNC:
        if (n >= RFS_FTRUNC_REQUEST_SIZE) {
            view.add("length", std::to_string(rfs_load_le32_signed(&data[RFS_FTRUNC_LENGTH])));
        }
        if (n != RFS_FTRUNC_REQUEST_SIZE) {
            view.problems.push_back("ftrunc data should be 4 bytes, has " + byte_count(n));
        }
        return;
    default:
        // Reached when the table gives a command the fields shape but this switch has no case for
        // it. The raw bytes are shown with a problem, so a command newly added to the table shows
        // up in the output until it gets a case here.
        view.add("data", format_hex(data, 32));
        view.problems.push_back(command_name(packet.cmd) + "'s fields have no rendering here");
        return;
    }
}

void view_open(data_view& view, const bytes& data) {
    const size_t n = data.size();
    // Equality is refused too, since it would leave no byte for the path. Past this point the
    // subtraction below cannot wrap and the path has at least one byte.
    if (n <= RFS_OPEN_TRAILER_SIZE) {
        view.add("data", format_hex(data));
        view.problems.push_back("open data of " + byte_count(n) +
                                " cannot hold a path, ',', flags, ',' and mode");
        return;
    }
    // Everything is measured from the end of the data: the path carries no length or terminator
    // and may itself contain commas, so searching for the first ',' could cut it short.
    view_path(view, "path", data.data(), n - RFS_OPEN_TRAILER_SIZE);
    const uint32_t flags = rfs_load_le32(&data[n - RFS_OPEN_FLAGS_FROM_END]);
    const uint32_t mode = rfs_load_le32(&data[n - RFS_OPEN_MODE_FROM_END]);
    view.add("flags", hex32(flags) + " (" + open_flags_text(flags) + ")");
    view.add("mode", octal(mode));
    // The delimiters are checked after the fields were added, so a request with a wrong separator
    // still shows what its bytes would mean at the expected places.
    if (data[n - RFS_OPEN_FIRST_COMMA_FROM_END] != RFS_OPEN_DELIMITER ||
        data[n - RFS_OPEN_SECOND_COMMA_FROM_END] != RFS_OPEN_DELIMITER) {
        view.problems.push_back("open data lacks a ',' before the flags or the mode");
    }
}

void view_two_paths(data_view& view, const bytes& data) {
    const auto first_nul = std::find(data.begin(), data.end(), uint8_t{0});
    // The search for the second NUL starts one past the first, which is only a valid position if
    // the first was found. Passing the end on when it was not lets the one test below cover both a
    // missing first and a missing second NUL.
    const auto second_nul =
        first_nul == data.end() ? data.end() : std::find(first_nul + 1, data.end(), uint8_t{0});
    if (second_nul == data.end()) {
        view.add("data", quote_bytes(data));
        view.problems.push_back("move data needs source NUL destination NUL");
        return;
    }
    // For the bytes a NUL b NUL the NULs are at 1 and 3, so the source has length 1 and the
    // destination 3 - 1 - 1 = 1. Two adjacent NULs give a destination of length 0, which view_path
    // reports. The dereference below is valid even then, because it lands on the second NUL.
    view_path(view, "source", data.data(), static_cast<size_t>(first_nul - data.begin()));
    view_path(view, "destination", &*(first_nul + 1),
              static_cast<size_t>(second_nul - first_nul - 1));
}

// A request's data, by what protocol/'s table says the command's request is.
void view_request(data_view& view, const packet_fields& packet) {
    const bytes& data = packet.data;
    const size_t n = data.size();
    const rfs_command_info* command = rfs_find_command(packet.cmd);
    if (command == nullptr) {
        if (n != 0) {
            view.add("data", format_hex(data, 32));
        }
        view.problems.push_back("command " + std::to_string(packet.cmd) +
                                " has no handler: the service only calls sync()");
        return;
    }
    // Each case returns, so only a shape missing from this switch gets to the throw below. That is
    // a disagreement between the table and this code, not bad input, hence a logic_error instead
    // of a problem in the view.
    switch (static_cast<rfs_request_shape>(command->request)) {
    case RFS_REQUEST_NONE:
        if (n != 0) {
            // Surplus data is a field and not a problem here, so it does not make the decoding
            // fail.
            view.add("data", byte_count(n) + ", ignored by the service");
        }
        return;
    case RFS_REQUEST_FIELDS:
        view_fields(view, packet);
        return;
    case RFS_REQUEST_BYTES:
        view.add("bytes", byte_count(n) + " " + quote_bytes(data, 32));
        return;
    case RFS_REQUEST_PATH:
        view_path(view, "path", data.data(), n);
        return;
    case RFS_REQUEST_OPEN:
        view_open(view, data);
        return;
    case RFS_REQUEST_TWO_PATHS:
        view_two_paths(view, data);
        return;
    }
    throw std::logic_error("protocol/commands.h gives " + command_name(packet.cmd) +
                           " a request shape describe does not know");
}

void view_statfs(data_view& view, const bytes& data) {
    const rfs_statfs_record r = decode_statfs_record(data);
    view.add("type", hex32(static_cast<uint32_t>(r.type)));
    view.add("bsize", std::to_string(r.bsize));
    view.add("blocks", std::to_string(r.blocks));
    view.add("bfree", std::to_string(r.bfree));
    view.add("bavail", std::to_string(r.bavail));
    view.add("files", std::to_string(r.files));
    view.add("ffree", std::to_string(r.ffree));
    view.add("namelen", std::to_string(r.namelen));
}

void view_stat(data_view& view, const bytes& data) {
    const rfs_stat_record r = decode_stat_record(data);
    view.add("dev", hex32(r.dev));
    view.add("ino", std::to_string(r.ino));
    view.add("mode", octal(r.mode));
    view.add("nlink", std::to_string(r.nlink));
    view.add("size", std::to_string(r.size));
    view.add("blksize", std::to_string(r.blksize));
    view.add("blocks", std::to_string(r.blocks));
    view.add("atime", std::to_string(r.atime));
    view.add("mtime", std::to_string(r.mtime));
    view.add("ctime", std::to_string(r.ctime));
    view.add("rdev", hex32(r.rdev));
    view.add("uid", std::to_string(r.uid));
    view.add("gid", std::to_string(r.gid));
    // These bytes are read from the raw data, which needs at least 12 of them; view_reply calls
    // down to here only when the data has exactly the table's record size.
    if (data[2] != 0 || data[3] != 0 || data[11] != 0) {
        view.problems.push_back("stat record bytes 2, 3 and 11 should be zero");
    }
}

void view_list_entry(data_view& view, const bytes& data) {
    // This test has to come first. The record that ends a walk also has an empty name, and would
    // otherwise be reported as a broken entry at the bottom of this function.
    if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) {
        view.add("entry", "end of the walk (all-zero record)");
        return;
    }
    const uint8_t* name = &data[RFS_LIST_ENTRY_NAME];
    // The search is bounded by the name field, so a name that fills it without a NUL is taken at
    // its full width and does not run on into other fields.
    const size_t name_length =
        static_cast<size_t>(std::find(name, name + RFS_LIST_ENTRY_NAME_SIZE, uint8_t{0}) - name);
    view.add("name", quote_bytes(name, name_length, RFS_LIST_ENTRY_NAME_SIZE));
    view.add("size", std::to_string(rfs_load_le32(&data[RFS_LIST_ENTRY_FILE_SIZE])));
    view.add("mtime", std::to_string(rfs_load_le32(&data[RFS_LIST_ENTRY_MTIME])));
    if (name_length == 0) {
        view.problems.push_back("list entry with an empty name but not all zero");
    }
}

// A record of the table's size: the fields of the records this file knows,
// the bytes of any other.
void view_record(data_view& view, const packet_fields& packet) {
    switch (packet.cmd) {
    case RFS_CMD_STATFS:
        view_statfs(view, packet.data);
        return;
    case RFS_CMD_STAT:
        view_stat(view, packet.data);
        return;
    case RFS_CMD_LIST:
        view_list_entry(view, packet.data);
        return;
    default:
        // A record with no renderer is shown as bytes without a problem, unlike the default of
        // view_fields: its size has already been found right.
        view.add("record", format_hex(packet.data, 64));
        return;
    }
}

// The value's name, as the command's results are named.
const char* value_name(uint8_t cmd) {
    switch (cmd) {
    case RFS_CMD_OPEN:
        return "descriptor";
    case RFS_CMD_WRITE:
        return "written";
    case RFS_CMD_LSEEK:
        return "position";
    default:
        return "value";
    }
}

// A reply's data, by what protocol/'s table says the command answers.
void view_reply(data_view& view, const packet_fields& packet) {
    const bytes& data = packet.data;
    const rfs_command_info* command = rfs_find_command(packet.cmd);
    if (command == nullptr) {
        if (!data.empty()) {
            view.add("data", format_hex(data, 32));
        }
        view.problems.push_back("the service sends no reply to command " +
                                std::to_string(packet.cmd));
        return;
    }
    const std::string what = command->name + std::string(" reply");
    // An open reply is judged by the descriptor in its data, since its status is -1 on success as
    // well. Any other status is therefore the odd case. There is no return here, so the descriptor
    // is still shown below.
    if (packet.cmd == RFS_CMD_OPEN && packet.status != RFS_STATUS_FAILED) {
        view.problems.push_back("an open reply always carries status -1");
    }
    switch (static_cast<rfs_reply_shape>(command->reply)) {
    case RFS_REPLY_NONE:
        expect_data_length(view, data, 0, what.c_str());
        return;
    case RFS_REPLY_VALUE:
        expect_data_length(view, data, command->reply_size, what.c_str());
        // The status plays no part: a reply with status -1 is held to the same size as a
        // successful one. The value is loaded as signed, so a failed open reads "descriptor -1"
        // and not 4294967295.
        if (data.size() == command->reply_size) {
            view.add(value_name(packet.cmd), std::to_string(rfs_load_le32_signed(data.data())));
        }
        return;
    case RFS_REPLY_RECORD:
        expect_data_length(view, data, command->reply_size, what.c_str());
        if (data.size() == command->reply_size) {
            view_record(view, packet);
        }
        return;
    case RFS_REPLY_TEXT:
        // The empty test must stay first, because back() on an empty vector is undefined. The size
        // limit includes the terminating NUL, which the branch below leaves out of the quoted
        // text.
        if (data.empty() || data.back() != 0 || data.size() > command->reply_size) {
            view.add("data", quote_bytes(data));
            view.problems.push_back(what + " should be a NUL-terminated string of at most " +
                                    byte_count(command->reply_size));
        } else {
            view.add(packet.cmd == RFS_CMD_CHDIR ? "directory" : "text",
                     quote_bytes(data.data(), data.size() - 1, command->reply_size));
        }
        return;
    case RFS_REPLY_DATA:
        // The table's size is an upper bound for this shape, so a short or empty reply is no
        // problem.
        view.add("bytes", byte_count(data.size()) + " " + quote_bytes(data, 32));
        if (data.size() > command->reply_size) {
            view.problems.push_back(what + " of " + byte_count(data.size()) + " is above " +
                                    byte_count(command->reply_size));
        }
        return;
    }
    throw std::logic_error("protocol/commands.h gives " + command_name(packet.cmd) +
                           " a reply shape describe does not know");
}

bool is_reply(const packet_fields& packet) {
    // This one bit decides whether the data is read as a reply or as a request. header_problems
    // compares the whole origin byte with the expected one later, so a reply with other wrong bits
    // is still decoded as a reply.
    return (packet.origin & RFS_ORIGIN_REPLY) != 0;
}

std::string fd_text(const packet_fields& packet, bool reply) {
    if (rfs_is_descriptor_command(packet.cmd)) {
        return "fd " + std::to_string(packet.fd);
    }
    // In a path request only the low byte of the field is the tag, and it is read as signed: a
    // field of 200 is 0xC8 and shows as "tag -56 (field 200)". A field of -56 has the same low
    // byte and shows as "tag -56" alone. A reply's fd is shown as it came, so a wrong extension
    // stays visible.
    const int tag = reply ? packet.fd : static_cast<int8_t>(packet.fd & 0xFF);
    std::string text = "tag " + std::to_string(tag);
    if (!reply && packet.fd != tag) {
        text += " (field " + std::to_string(packet.fd) + ")";
    }
    return text;
}

data_view view_packet_data(const packet_fields& packet) {
    data_view view;
    if (is_reply(packet)) {
        view_reply(view, packet);
    } else {
        view_request(view, packet);
    }
    return view;
}

void header_problems(const packet_fields& packet, size_t length,
                     std::vector<std::string>& problems) {
    // Only decode_packet asks for these checks; the one-line summaries leave them out. None of
    // them ends the decoding, so one packet can collect several.
    if (length > RFS_MAX_PACKET_SIZE) {
        problems.push_back("a packet of " + byte_count(length) + " is above the largest, " +
                           std::to_string(RFS_MAX_PACKET_SIZE));
    }
    if (packet.kind != RFS_KIND_FILE_PACKET) {
        problems.push_back("kind " + std::to_string(packet.kind) +
                           ": acknowledged but never dispatched");
    }
    if (is_reply(packet)) {
        if (packet.origin != rfs_reply_origin(packet.cmd)) {
            // The origin named in the message is the expected one; the packet's own is on the
            // origin line that decode_packet has already written.
            problems.push_back("a reply to " + command_name(packet.cmd) + " carries origin " +
                               hex32(rfs_reply_origin(packet.cmd)));
        }
        if (packet.status != RFS_STATUS_OK && packet.status != RFS_STATUS_FAILED) {
            problems.push_back("reply status is neither 0 nor -1");
        }
        // The cast keeps the low byte and extends its sign, so the comparison holds just for -128
        // to 127. A reply fd of 200 becomes -56 and is reported.
        if (!rfs_is_descriptor_command(packet.cmd) && packet.fd != static_cast<int8_t>(packet.fd)) {
            problems.push_back("a path command's reply fd is a sign-extended 8-bit tag");
        }
    } else if ((packet.origin & RFS_ORIGIN_CLIENT_MASK) != 0) {
        problems.push_back("origin " + hex32(packet.origin) +
                           ": the service refuses it as not from the client");
    }
}

std::string origin_text(uint8_t origin) {
    if (origin & RFS_ORIGIN_REPLY) {
        return (origin & RFS_ORIGIN_PATH) ? "reply, path command" : "reply, descriptor command";
    }
    return (origin & RFS_ORIGIN_PATH) ? "request (path bit set)" : "request";
}

void append_line(std::string& text, const std::string& indent, const std::string& name,
                 const std::string& raw, const std::string& meaning) {
    std::string line = indent + name;
    // The raw text starts 12 columns after the indent and the meaning 26. With an indent of 2,
    // "kind" is padded from 6 characters to 14. Taking the larger of the two sizes means a long
    // name pushes the column right by one space; resize would otherwise cut it off.
    line.resize(std::max(line.size() + 1, indent.size() + 12), ' ');
    line += raw;
    if (!meaning.empty()) {
        line.resize(std::max(line.size() + 1, indent.size() + 26), ' ');
        line += meaning;
    }
    text += line + "\n";
}

void append_problems(decoding& out, const std::vector<std::string>& problems,
                     const std::string& indent) {
    // An empty list leaves ok as it was, so this can be called unconditionally, and a later call
    // without problems does not undo an earlier failure.
    for (const std::string& problem : problems) {
        out.text += indent + "!! " + problem + "\n";
        out.ok = false;
    }
}

void decode_packet(decoding& out, const uint8_t* bytes_in, size_t length,
                   const std::string& indent) {
    // Both the header fields and the subtraction of the header size below need a full header, so a
    // shorter packet is shown as plain bytes and goes no further.
    if (length < RFS_PACKET_HEADER_SIZE) {
        out.text +=
            indent + "packet, " + byte_count(length) + ": " + format_hex(bytes_in, length) + "\n";
        append_problems(out, {"shorter than the 8-byte header: the service logs it as too short"},
                        indent);
        return;
    }
    const packet_fields packet = parse_packet(bytes_in, length);
    const bool reply = is_reply(packet);
    out.text += indent + "packet, " + byte_count(length) + " (header 8, data " +
                std::to_string(length - RFS_PACKET_HEADER_SIZE) + ")\n";
    const std::string in = indent + "  ";
    append_line(out.text, in, "kind", format_hex(bytes_in + RFS_PACKET_KIND, 1),
                packet.kind == RFS_KIND_FILE_PACKET ? "file packet" : "not a file packet");
    append_line(out.text, in, "origin", format_hex(bytes_in + RFS_PACKET_ORIGIN, 1),
                origin_text(packet.origin));
    append_line(out.text, in, "cmd", format_hex(bytes_in + RFS_PACKET_CMD, 1),
                command_name(packet.cmd) + " (" + std::to_string(packet.cmd) + ")");
    append_line(out.text, in, "status", format_hex(bytes_in + RFS_PACKET_STATUS, 1),
                std::to_string(packet.status));
    append_line(out.text, in, "fd", format_hex(bytes_in + RFS_PACKET_FD, 4),
                fd_text(packet, reply));
    std::vector<std::string> problems;
    header_problems(packet, length, problems);
    const data_view view = view_packet_data(packet);
    for (const auto& field : view.fields) {
        append_line(out.text, in, field.first, field.second, "");
    }
    // Problems are held back until all the fields are written, so the table of fields is not
    // interrupted; those of the header come before those of the data.
    problems.insert(problems.end(), view.problems.begin(), view.problems.end());
    append_problems(out, problems, in);
}

// Returns the frame's size, or 0 when the rest of the input was consumed as a
// broken frame.
size_t decode_frame(decoding& out, const uint8_t* at, size_t available) {
    if (available < RFS_FRAME_HEAD_SIZE) {
        out.text += "frame head, incomplete: " + format_hex(at, available) + "\n";
        append_problems(out, {"a frame head has 4 bytes"}, "  ");
        return 0;
    }
    // The length is big-endian, unlike the little-endian fields inside the packet: 01 2C means
    // 300. It counts the packet only; the head, checksum and end marker are added on the next
    // line.
    const size_t length =
        static_cast<size_t>(at[RFS_FRAME_HEAD_LENGTH_HIGH]) << 8 | at[RFS_FRAME_HEAD_LENGTH_LOW];
    const size_t frame_size = length + RFS_FRAME_OVERHEAD;
    out.text += "frame, " + byte_count(std::min(frame_size, available)) + "\n";
    std::vector<std::string> problems;
    // The start byte is not tested here: decode_bytes calls this function only where it has seen
    // the marker.
    append_line(out.text, "  ", "start", format_hex(at, 1), "start marker");
    append_line(out.text, "  ", "length", format_hex(at + 1, 2),
                std::to_string(length) + " packet bytes, a frame of " + byte_count(frame_size));
    const bool mark_ok = at[RFS_FRAME_HEAD_MARK] == RFS_FRAME_START;
    append_line(out.text, "  ", "mark", format_hex(at + 3, 1),
                mark_ok ? "second marker" : "should be F5");
    if (!mark_ok) {
        problems.push_back("the fourth byte must be F5");
    }
    // Only the stricter statement is made: a length above the frame limit is refused outright, one
    // between the two limits is a frame whose packet is too large. Decoding goes on in both cases
    // if the bytes are there.
    if (length > RFS_FRAME_LENGTH_LIMIT) {
        problems.push_back("a declared length above " + std::to_string(RFS_FRAME_LENGTH_LIMIT) +
                           " is refused");
    } else if (length > RFS_MAX_PACKET_SIZE) {
        problems.push_back("a declared length above " + std::to_string(RFS_MAX_PACKET_SIZE) +
                           " does not fit the received packet");
    }
    // This has to precede the packet, checksum and end marker, which are indexed by the declared
    // length. The 0 returned tells decode_bytes that nothing after this point can be located.
    if (available < frame_size) {
        problems.push_back("truncated: " + byte_count(available) + " of " + byte_count(frame_size));
        if (available > RFS_FRAME_HEAD_SIZE) {
            append_line(out.text, "  ", "rest",
                        format_hex(at + RFS_FRAME_HEAD_SIZE, available - RFS_FRAME_HEAD_SIZE, 32),
                        "");
        }
        append_problems(out, problems, "  ");
        return 0;
    }
    decode_packet(out, at + RFS_FRAME_HEAD_SIZE, length, "  ");
    const uint8_t sum = at[RFS_FRAME_HEAD_SIZE + length];
    // The sum covers the packet and not the frame head. The cast loses nothing, since the length
    // was built from two bytes and is at most 65535.
    const uint8_t expected = rfs_checksum8(at + RFS_FRAME_HEAD_SIZE, static_cast<uint16_t>(length));
    char expected_text[32];
    snprintf(expected_text, sizeof expected_text, "should be %02X", expected);
    append_line(out.text, "  ", "checksum", format_hex(&sum, 1),
                sum == expected ? "checksum8 of the packet" : expected_text);
    if (sum != expected) {
        problems.push_back("checksum wrong");
    }
    const uint8_t end = at[RFS_FRAME_HEAD_SIZE + length + 1];
    append_line(out.text, "  ", "end", format_hex(&end, 1),
                end == RFS_FRAME_END ? "end marker" : "should be F6");
    if (end != RFS_FRAME_END) {
        problems.push_back("the end marker must be F6");
    }
    append_problems(out, problems, "  ");
    return frame_size;
}

bool ack_at(const bytes& input, size_t at) {
    // The size test guards the two reads after it. The position must not be beyond the end, or the
    // unsigned subtraction would wrap; the callers pass one inside a non-empty input.
    return input.size() - at >= sizeof RFS_FRAME_ACK &&
           input[at] == static_cast<uint8_t>(RFS_FRAME_ACK[0]) &&
           input[at + 1] == static_cast<uint8_t>(RFS_FRAME_ACK[1]);
}

} // namespace

std::string open_flags_text(uint32_t flags) {
    static const std::pair<uint32_t, const char*> NAMED[] = {
        {O_CREAT, "O_CREAT"},     {O_EXCL, "O_EXCL"},           {O_NOCTTY, "O_NOCTTY"},
        {O_TRUNC, "O_TRUNC"},     {O_APPEND, "O_APPEND"},       {O_NONBLOCK, "O_NONBLOCK"},
        {O_DSYNC, "O_DSYNC"},     {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"},
        {O_CLOEXEC, "O_CLOEXEC"},
    };
    std::string text;
    // The access mode is a small number and not a set of bits, and O_RDONLY is 0, so it is
    // compared as a whole before the flags are tested one by one. On Linux 0x241 splits into 1 and
    // 0x240 and gives "O_WRONLY|O_CREAT|O_TRUNC".
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        text = "O_RDONLY";
        break;
    case O_WRONLY:
        text = "O_WRONLY";
        break;
    case O_RDWR:
        text = "O_RDWR";
        break;
    default:
        text = "access mode 3";
        break;
    }
    uint32_t rest = flags & ~static_cast<uint32_t>(O_ACCMODE);
    for (const auto& named : NAMED) {
        if (rest & named.first) {
            text += std::string("|") + named.second;
            // Each named bit is cleared once written, so what remains after the loop is exactly
            // the bits without a name, and they are shown in hex instead of being dropped.
            rest &= ~named.first;
        }
    }
    if (rest != 0) {
        text += "|" + hex32(rest);
    }
    return text;
}

std::string summarize_packet(const bytes& packet) {
    if (packet.size() < RFS_PACKET_HEADER_SIZE) {
        return "packet of " + byte_count(packet.size()) + ", shorter than a header";
    }
    const packet_fields fields = parse_packet(packet.data(), packet.size());
    const bool reply = is_reply(fields);
    std::string line = command_name(fields.cmd) + (reply ? " reply" : " request");
    if (reply) {
        line += ", status " + std::to_string(fields.status);
    }
    line += ", " + fd_text(fields, reply);
    const data_view view = view_packet_data(fields);
    for (size_t i = 0; i < view.fields.size(); ++i) {
        line += (i == 0 ? ": " : ", ") + view.fields[i].first + " " + view.fields[i].second;
    }
    for (const std::string& problem : view.problems) {
        line += " [" + problem + "]";
    }
    return line;
}

std::string summarize_stream(const bytes& stream) {
    std::string text;
    size_t at = 0;
    while (at < stream.size()) {
        if (ack_at(stream, at)) {
            text += "OK\n";
            at += sizeof RFS_FRAME_ACK;
            continue;
        }
        // The size test comes first because the marker and length reads below it need a whole
        // head. The declared length alone then decides whether the frame is complete; its checksum
        // and end marker are judged by decode_bytes, not in this summary.
        if (stream.size() - at >= RFS_FRAME_HEAD_SIZE && stream[at] == RFS_FRAME_START &&
            stream[at + RFS_FRAME_HEAD_MARK] == RFS_FRAME_START) {
            const size_t length = static_cast<size_t>(stream[at + 1]) << 8 | stream[at + 2];
            if (stream.size() - at >= length + RFS_FRAME_OVERHEAD) {
                const bytes packet(stream.begin() + static_cast<long>(at + RFS_FRAME_HEAD_SIZE),
                                   stream.begin() +
                                       static_cast<long>(at + RFS_FRAME_HEAD_SIZE + length));
                text += summarize_packet(packet) + "\n";
                at += length + RFS_FRAME_OVERHEAD;
                continue;
            }
        }
        text += byte_count(stream.size() - at) + " that are neither \"OK\" nor a whole frame: " +
                format_hex(&stream[at], stream.size() - at, 32) + "\n";
        // There is no search for a later frame: the remainder has been reported as one piece, and
        // without leaving the loop the position would never advance.
        break;
    }
    return text;
}

decoding decode_bytes(const bytes& input) {
    decoding out;
    if (input.empty()) {
        out.text = "no bytes\n";
        out.ok = false;
        return out;
    }
    // Input that opens with neither an acknowledgement nor a start marker is taken as a bare
    // packet without a frame. Only the first bytes decide this, and the whole input then counts as
    // that one packet.
    if (!ack_at(input, 0) && input[0] != RFS_FRAME_START) {
        decode_packet(out, input.data(), input.size(), "");
        return out;
    }
    size_t at = 0;
    while (at < input.size()) {
        if (ack_at(input, at)) {
            append_line(out.text, "", "ack", format_hex(&input[at], 2), "\"OK\"");
            at += sizeof RFS_FRAME_ACK;
            continue;
        }
        if (input[at] == RFS_FRAME_START) {
            const size_t used = decode_frame(out, &input[at], input.size() - at);
            // A whole frame always has a size above 0 because of its overhead, so 0 is free to
            // mean that the rest was already shown as a broken frame.
            if (used == 0) {
                break;
            }
            at += used;
            continue;
        }
        // Reached only after at least one acknowledgement or frame, since other first bytes were
        // handled above as a bare packet. Everything left is reported together and the decoding
        // ends.
        out.text += "stray, " + byte_count(input.size() - at) + ": " +
                    format_hex(&input[at], input.size() - at, 32) + "\n";
        append_problems(out, {"bytes that are neither \"OK\" nor a frame"}, "  ");
        break;
    }
    return out;
}

} // namespace peer
