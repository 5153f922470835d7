// SPDX-License-Identifier: MIT
#include "bench/sftp_client.h"

#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

// Packet types of SFTP version 3.
constexpr uint8_t SSH_FXP_INIT = 1;
constexpr uint8_t SSH_FXP_VERSION = 2;
constexpr uint8_t SSH_FXP_OPEN = 3;
constexpr uint8_t SSH_FXP_CLOSE = 4;
constexpr uint8_t SSH_FXP_READ = 5;
constexpr uint8_t SSH_FXP_WRITE = 6;
constexpr uint8_t SSH_FXP_FSTAT = 8;
constexpr uint8_t SSH_FXP_OPENDIR = 11;
constexpr uint8_t SSH_FXP_READDIR = 12;
constexpr uint8_t SSH_FXP_REMOVE = 13;
constexpr uint8_t SSH_FXP_RMDIR = 15;
constexpr uint8_t SSH_FXP_STAT = 17;
constexpr uint8_t SSH_FXP_STATUS = 101;
constexpr uint8_t SSH_FXP_HANDLE = 102;
constexpr uint8_t SSH_FXP_DATA = 103;
constexpr uint8_t SSH_FXP_NAME = 104;
constexpr uint8_t SSH_FXP_ATTRS = 105;

// A STATUS response can arrive where another type was asked for. SSH_FX_EOF is no error to read()
// and readdir(), which return an empty result for it.
constexpr uint32_t SSH_FX_OK = 0;
constexpr uint32_t SSH_FX_EOF = 1;

// Bits of the flags word that opens an attribute block; each tells that its field follows, in the
// order get_attrs() takes them.
constexpr uint32_t ATTR_SIZE = 0x1;
constexpr uint32_t ATTR_UIDGID = 0x2;
constexpr uint32_t ATTR_PERMISSIONS = 0x4;
constexpr uint32_t ATTR_ACMODTIME = 0x8;
constexpr uint32_t ATTR_EXTENDED = 0x80000000u;

constexpr uint32_t SFTP_VERSION = 3;
constexpr size_t LENGTH_FIELD = 4;
// A bound for one response; sftp-server's own limit is 256 KiB.
constexpr uint32_t MAX_RESPONSE = 256 * 1024;

std::runtime_error failure(const char* what, const std::string& why) {
    return std::runtime_error(std::string("sftp ") + what + ": " + why);
}

} // namespace

sftp_client::sftp_client(int fd, std::chrono::milliseconds reply_limit, std::function<bool()> alive)
    : link_(fd, std::move(alive)), reply_limit_(reply_limit) {
    out_.reserve(2048);
    // Sized, not just reserved, because fill() reads straight into the storage. The most that
    // fill() is asked for is 4 + 262144 bytes, which fits in the 524288 here once the unread bytes
    // are moved to the front.
    rx_.resize(2 * MAX_RESPONSE);
}

void sftp_client::begin(uint8_t type) {
    out_.assign(LENGTH_FIELD, 0); // filled in by exchange()
    out_.push_back(type);
    // INIT carries the protocol version where other requests have their id, so it takes none, and
    // id 1 goes to the first request after it.
    if (type != SSH_FXP_INIT) {
        request_id_ = next_id_++;
        put_u32(request_id_);
    }
}

void sftp_client::put_u32(uint32_t value) {
    // Most significant byte first, as the protocol wants: 256 goes out as 0, 0, 1, 0.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out_.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void sftp_client::put_u64(uint64_t value) {
    put_u32(static_cast<uint32_t>(value >> 32));
    put_u32(static_cast<uint32_t>(value));
}

void sftp_client::put_string(const uint8_t* bytes, uint32_t length) {
    put_u32(length);
    out_.insert(out_.end(), bytes, bytes + length);
}

void sftp_client::put_string(const std::string& text) {
    put_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Makes at least `count` unread bytes available from rx_begin_ on. It may move the buffer's
// contents, so pointers into rx_ taken before the call can be stale after it. The time limit
// covers one call, and exchange() makes two: one for the length, one for the rest.
void sftp_client::fill(size_t count, const char* what) {
    if (rx_end_ - rx_begin_ >= count) {
        return;
    }
    if (rx_begin_ > 0) {
        // With rx_begin_ at 20 and rx_end_ at 22, the two unread bytes move to 0 and 1 and rx_end_
        // becomes 2. From here on rx_end_ alone is the number of unread bytes, which the loop
        // below relies on.
        memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
        rx_end_ -= rx_begin_;
        rx_begin_ = 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + reply_limit_;
    while (rx_end_ < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const ssize_t got = link_.read_some(rx_.data() + rx_end_, rx_.size() - rx_end_, left);
        if (got < 0) {
            throw failure(what, link_.failure());
        }
        // read_some() was given all the time that was left, so 0 means that the limit has run out.
        if (got == 0) {
            throw failure(what,
                          "no response within " + std::to_string(reply_limit_.count()) + " ms");
        }
        rx_end_ += static_cast<size_t>(got);
    }
}

// Completes the request in out_, sends it and leaves cursor_ just after the type and id of the
// response. The callers then take the fields in packet order with the get_ methods, which stop at
// response_end_.
void sftp_client::exchange(const char* what) {
    // The length does not count its own four bytes: INIT is 9 bytes long, 4 for the length, 1 for
    // the type and 4 for the version, and so announces 5.
    const uint32_t length = static_cast<uint32_t>(out_.size() - LENGTH_FIELD);
    for (size_t i = 0; i < LENGTH_FIELD; ++i) {
        out_[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    if (!link_.write_all(out_.data(), out_.size())) {
        throw failure(what, link_.failure());
    }
    ++requests_;
    // The previous response is consumed only now: its bytes stay valid for
    // the caller until the next exchange.
    if (response_end_ != nullptr) {
        // Jumping to the packet's end also drops what the caller left unparsed, such as the
        // message after an SSH_FX_OK status.
        rx_begin_ = static_cast<size_t>(response_end_ - rx_.data());
        response_end_ = nullptr;
    }
    fill(LENGTH_FIELD, what);
    const uint8_t* head = rx_.data() + rx_begin_;
    // Widened before the shift: a byte of 128 or more, promoted to int and shifted by 24, would
    // not fit.
    const uint32_t response_length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 |
                                     uint32_t{head[2]} << 8 | uint32_t{head[3]};
    // A packet holds at least its type byte, and the upper bound keeps what fill() is asked for
    // within the size of rx_.
    if (response_length < 1 || response_length > MAX_RESPONSE) {
        throw failure(what, "response of bad length " + std::to_string(response_length));
    }
    fill(LENGTH_FIELD + response_length, what);
    // Worked out anew from rx_begin_, because the fill() above may have moved the packet and left
    // head pointing at other bytes.
    cursor_ = rx_.data() + rx_begin_ + LENGTH_FIELD;
    response_end_ = cursor_ + response_length;
    response_type_ = get_u8();
    // VERSION has no id; its next four bytes are left for init() to read.
    if (response_type_ != SSH_FXP_VERSION && get_u32() != request_id_) {
        throw failure(what, "response to another request");
    }
}

// The other get_ methods take their bytes through here, so a field that would run past the
// response ends in an exception. The result points into rx_ and holds until the next exchange().
const uint8_t* sftp_client::get_bytes(uint32_t count) {
    if (static_cast<size_t>(response_end_ - cursor_) < count) {
        throw failure("response", "truncated");
    }
    const uint8_t* bytes = cursor_;
    cursor_ += count;
    return bytes;
}

uint8_t sftp_client::get_u8() {
    return *get_bytes(1);
}

uint32_t sftp_client::get_u32() {
    const uint8_t* p = get_bytes(4);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t sftp_client::get_u64() {
    // Read in a statement of its own, because C++ does not fix which operand of | is evaluated
    // first.
    const uint64_t high = get_u32();
    return high << 32 | get_u32();
}

std::string sftp_client::get_string() {
    const uint32_t length = get_u32();
    const uint8_t* bytes = get_bytes(length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Fields the bench does not use still have to be stepped over: in a READDIR response the next name
// begins right after this block.
sftp_attrs sftp_client::get_attrs() {
    sftp_attrs attrs;
    const uint32_t flags = get_u32();
    if (flags & ATTR_SIZE) {
        attrs.has_size = true;
        attrs.size = get_u64();
    }
    if (flags & ATTR_UIDGID) {
        get_bytes(8);
    }
    if (flags & ATTR_PERMISSIONS) {
        get_bytes(4);
    }
    if (flags & ATTR_ACMODTIME) {
        get_bytes(8);
    }
    if (flags & ATTR_EXTENDED) {
        for (uint32_t count = get_u32(); count > 0; --count) {
            get_string();
            get_string();
        }
    }
    return attrs;
}

void sftp_client::expect_ok(const char* what) {
    exchange(what);
    if (response_type_ != SSH_FXP_STATUS) {
        throw failure(what, "unexpected response type " + std::to_string(response_type_));
    }
    // Taken in its own statement, so that get_string() below finds the message and not the code.
    const uint32_t code = get_u32();
    if (code != SSH_FX_OK) {
        throw failure(what, "status " + std::to_string(code) + " " + get_string());
    }
}

// Returns the handle as the server's opaque bytes, which may include zeros; later requests send
// them back unchanged.
std::string sftp_client::expect_handle(const char* what) {
    exchange(what);
    if (response_type_ == SSH_FXP_STATUS) {
        const uint32_t code = get_u32();
        throw failure(what, "status " + std::to_string(code) + " " + get_string());
    }
    if (response_type_ != SSH_FXP_HANDLE) {
        throw failure(what, "unexpected response type " + std::to_string(response_type_));
    }
    return get_string();
}

sftp_attrs sftp_client::expect_attrs(const char* what) {
    exchange(what);
    if (response_type_ == SSH_FXP_STATUS) {
        const uint32_t code = get_u32();
        throw failure(what, "status " + std::to_string(code) + " " + get_string());
    }
    if (response_type_ != SSH_FXP_ATTRS) {
        throw failure(what, "unexpected response type " + std::to_string(response_type_));
    }
    return get_attrs();
}

void sftp_client::init() {
    begin(SSH_FXP_INIT);
    put_u32(SFTP_VERSION);
    exchange("INIT");
    if (response_type_ != SSH_FXP_VERSION || get_u32() != SFTP_VERSION) {
        throw failure("INIT", "the server did not answer VERSION 3");
    }
}

std::string sftp_client::open(const std::string& path, uint32_t pflags) {
    begin(SSH_FXP_OPEN);
    put_string(path);
    put_u32(pflags);
    // The attribute block for a file that gets created: the flags word, then the one field it
    // announces, the mode.
    put_u32(ATTR_PERMISSIONS);
    put_u32(0644);
    return expect_handle("OPEN");
}

std::string sftp_client::opendir(const std::string& path) {
    begin(SSH_FXP_OPENDIR);
    put_string(path);
    return expect_handle("OPENDIR");
}

void sftp_client::close(const std::string& handle) {
    begin(SSH_FXP_CLOSE);
    put_string(handle);
    expect_ok("CLOSE");
}

size_t sftp_client::read(const std::string& handle, uint64_t offset, uint32_t length,
                         uint8_t* out) {
    begin(SSH_FXP_READ);
    put_string(handle);
    put_u64(offset);
    put_u32(length);
    exchange("READ");
    if (response_type_ == SSH_FXP_STATUS) {
        const uint32_t code = get_u32();
        if (code == SSH_FX_EOF) {
            return 0;
        }
        throw failure("READ", "status " + std::to_string(code) + " " + get_string());
    }
    if (response_type_ != SSH_FXP_DATA) {
        throw failure("READ", "unexpected response type " + std::to_string(response_type_));
    }
    const uint32_t count = get_u32();
    // Checked before the copy, since `out` is sized by the caller for `length` bytes. A smaller
    // count is accepted and returned as it is, so a short read is not taken for the end of the
    // file.
    if (count > length) {
        throw failure("READ", "more data than asked for");
    }
    memcpy(out, get_bytes(count), count);
    return count;
}

void sftp_client::write(const std::string& handle, uint64_t offset, const uint8_t* data,
                        uint32_t length) {
    begin(SSH_FXP_WRITE);
    put_string(handle);
    put_u64(offset);
    put_string(data, length);
    expect_ok("WRITE");
}

sftp_attrs sftp_client::fstat(const std::string& handle) {
    begin(SSH_FXP_FSTAT);
    put_string(handle);
    return expect_attrs("FSTAT");
}

sftp_attrs sftp_client::stat(const std::string& path) {
    begin(SSH_FXP_STAT);
    put_string(path);
    return expect_attrs("STAT");
}

std::vector<sftp_name> sftp_client::readdir(const std::string& handle) {
    begin(SSH_FXP_READDIR);
    put_string(handle);
    exchange("READDIR");
    std::vector<sftp_name> names;
    if (response_type_ == SSH_FXP_STATUS) {
        const uint32_t code = get_u32();
        if (code == SSH_FX_EOF) {
            return names;
        }
        throw failure("READDIR", "status " + std::to_string(code) + " " + get_string());
    }
    if (response_type_ != SSH_FXP_NAME) {
        throw failure("READDIR", "unexpected response type " + std::to_string(response_type_));
    }
    const uint32_t count = get_u32();
    names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        sftp_name entry;
        entry.name = get_string();
        // Must be read even though it is dropped, as the attributes lie behind it.
        get_string(); // the long, ls-style form
        entry.attrs = get_attrs();
        names.push_back(std::move(entry));
    }
    return names;
}

void sftp_client::remove(const std::string& path) {
    begin(SSH_FXP_REMOVE);
    put_string(path);
    expect_ok("REMOVE");
}

void sftp_client::rmdir(const std::string& path) {
    begin(SSH_FXP_RMDIR);
    put_string(path);
    expect_ok("RMDIR");
}

} // namespace bench
