// SPDX-License-Identifier: MIT
#include "peer/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "peer/protocol_error.h"

namespace peer {
namespace {

using clock_type = std::chrono::steady_clock;

// A walk the C client reports expired (a step came too late) starts again
// this many times before the list gives up.
constexpr int LIST_WALK_RESTARTS = 3;
// Size of one read() only: discard_pending() and read_raw() loop, so it puts no limit on the total
// they gather.
constexpr size_t READ_CHUNK = 4096;
// After a hang-up (no process holds the channel's other end yet, or any
// more), poll reports it at once; look again this often until the deadline.
constexpr std::chrono::milliseconds HANGUP_RETRY{10};
// How often the idle hook runs while a reply is awaited.
constexpr std::chrono::milliseconds IDLE_HOOK_INTERVAL{20};

// Milliseconds to hand to poll(). The cast cuts fractions off, so one is added to keep poll() from
// waking just before the deadline: 1.6 ms left gives 2. With less than a whole millisecond left
// the result is 0, a poll() that does not wait, so the loops test the clock themselves.
int poll_timeout(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) {
        return 0;
    }
    return static_cast<int>(left.count() + 1);
}

// Reads errno, so it has to be called straight after the system call that failed.
[[noreturn]] void channel_failure(const std::string& what) {
    throw protocol_error(fault::channel, what + ": " + strerror(errno));
}

// Sorts a C client result into the fault a caller sees. A lost file position says nothing of the
// cause, so the stage the parser reached decides: still waiting for the acknowledgement, reply
// complete or broken, or reply outstanding. Results not listed count as malformed.
fault fault_of(int result, const rfs_parser& parser) {
    switch (result) {
    case RFS_POSITION_UNKNOWN:
        return parser.stage == RFS_STAGE_ACK ? fault::no_ack
               : parser.stage == RFS_STAGE_DONE || parser.stage == RFS_STAGE_FAILED
                   ? fault::malformed
                   : fault::no_reply;
    case RFS_NO_ACK:
        return fault::no_ack;
    case RFS_NO_REPLY:
        return fault::no_reply;
    case RFS_BAD_KIND:
    case RFS_BAD_ORIGIN:
    case RFS_BAD_CMD:
    case RFS_BAD_FD:
    case RFS_BAD_STATUS:
    case RFS_UNEXPECTED_REPLY:
        return fault::mismatch;
    case RFS_TRANSPORT:
        return fault::channel;
    default:
        return fault::malformed;
    }
}

// A C client's path is NUL-terminated: a std::string holding a NUL would
// lose what follows it. (request() sends any bytes.)
const char* c_path(const std::string& path, uint8_t cmd) {
    // Checked before anything is sent: "a\0b" would otherwise reach the service as "a" and name
    // another file.
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(command_name(cmd) + ": a path holds no NUL byte");
    }
    // The pointer belongs to the caller's string, which must stay alive and unchanged until the
    // exchange is over.
    return path.c_str();
}

list_entry entry_of(const rfs_list_entry& entry) {
    list_entry next;
    // Taken by length, not up to a NUL: a name that fills its field has none. A zeroed entry gives
    // an empty name.
    next.name.assign(entry.name, entry.name_length);
    next.size = entry.size;
    next.mtime = entry.mtime;
    return next;
}

// The words for reply data the C client refused, from the reply and the
// call's result. They say what came and what the command answers with; the
// judgement was the C client's.
using reply_words = std::function<std::string(const packet_fields& reply, int result)>;

std::string data_length_words(uint8_t cmd, const packet_fields& reply, size_t expected) {
    return command_name(cmd) + " reply carries " + std::to_string(reply.data.size()) +
           " data bytes, expected " + (expected == 0 ? "none" : std::to_string(expected));
}

// A command that answers `size` data bytes (none, a value or a record).
reply_words sized(uint8_t cmd, size_t size) {
    // Captured by value, because the returned function runs after sized() has ended.
    return [cmd, size](const packet_fields& reply, int) {
        return data_length_words(cmd, reply, size);
    };
}

reply_words list_words() {
    return [](const packet_fields& reply, int) {
        // With the size right, the only refusal left to describe is an empty name in a record that
        // is not all zero.
        if (reply.data.size() != RFS_LIST_ENTRY_SIZE) {
            return data_length_words(RFS_CMD_LIST, reply, RFS_LIST_ENTRY_SIZE);
        }
        return std::string("list reply has an empty name but is not the all-zero end record");
    };
}

} // namespace

client::client(int channel_fd, std::chrono::milliseconds reply_timeout)
    : fd_(channel_fd), timeout_(reply_timeout), core_(std::make_unique<rfs_client>()) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        channel_failure("cannot use the channel descriptor " + std::to_string(channel_fd));
    }
    const rfs_transport transport{this, write_channel, read_channel, clock_ms, 0, nullptr, nullptr};
    rfs_init(core_.get(), &transport);
    // The tool's session begins on a channel opened for it, and its first
    // request goes out as it is (its conversations with scripted boards hold
    // it to that); stray bytes still fail an exchange and fence the next.
    rfs_assume_fresh_link(core_.get());
    set_reply_timeout(reply_timeout);
}

client::~client() = default;

void client::set_reply_timeout(std::chrono::milliseconds limit) {
    // The limit is held twice: timeout_ bounds the writes and appears in the error text, the C
    // client has its own copy. Changing one without the other would make them disagree.
    timeout_ = limit;
    rfs_set_timeout(core_.get(), static_cast<uint32_t>(limit.count()));
}

void client::set_next_tag(uint8_t tag) {
    rfs_set_next_tag(core_.get(), tag);
}

int32_t client::next_tag() {
    return rfs_take_tag(core_.get());
}

// Empties the channel without waiting and returns the number of bytes dropped. An empty channel, a
// hang-up and a read error all just end the loop; a real fault shows in the exchange that follows.
size_t client::discard_pending() {
    bytes dropped;
    uint8_t chunk[READ_CHUNK];
    for (;;) {
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        dropped.insert(dropped.end(), chunk, chunk + got);
    }
    if (!dropped.empty() && trace_) {
        trace_(trace_direction::discarded, dropped);
    }
    return dropped.size();
}

void client::write_raw(const bytes& data) {
    note_interrupts();
    size_t done = 0;
    const auto deadline = clock_type::now() + timeout_;
    while (done < data.size()) {
        // One write() normally takes the whole frame. Should the channel take
        // less, the rest follows: the service joins a frame from several reads.
        const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            channel_failure("write to the channel");
        }
        pollfd wait{fd_, POLLOUT, 0};
        if (interrupt_due()) {
            throw protocol_error(fault::interrupted, "interrupted");
        }
        if (clock_type::now() >= deadline) {
            throw protocol_error(fault::channel, "the channel takes no more bytes (" +
                                                     std::to_string(done) + " of " +
                                                     std::to_string(data.size()) + " written)");
        }
        const auto slice_end =
            interrupts_ ? std::min(deadline, clock_type::now() + IDLE_HOOK_INTERVAL) : deadline;
        if (poll(&wait, 1, poll_timeout(slice_end)) < 0 && errno != EINTR) {
            channel_failure("poll on the channel");
        }
    }
}

bytes client::read_raw(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    note_interrupts();
    bytes got;
    const auto end = clock_type::now() + limit;
    auto quiet_end = clock_type::now() + quiet;
    uint8_t chunk[READ_CHUNK];
    for (;;) {
        auto deadline = std::min(end, quiet_end);
        if (clock_type::now() >= deadline || interrupt_due()) {
            break;
        }
        if (interrupts_) {
            deadline = std::min(deadline, clock_type::now() + IDLE_HOOK_INTERVAL);
        }
        pollfd wait{fd_, POLLIN, 0};
        const int ready = poll(&wait, 1, poll_timeout(deadline));
        if (ready < 0 && errno != EINTR) {
            channel_failure("poll on the channel");
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            got.insert(got.end(), chunk, chunk + n);
            quiet_end = clock_type::now() + quiet;
        } else if (!(wait.revents & POLLIN) || n == 0 || (errno != EAGAIN && errno != EINTR)) {
            std::this_thread::sleep_for(HANGUP_RETRY);
        }
    }
    if (trace_ && !got.empty()) {
        trace_(trace_direction::received, got);
    }
    return got;
}

int32_t client::write_channel(void* self, const uint8_t* data, size_t count) {
    auto* me = static_cast<client*>(self);
    if (!me->frame_written_ && me->trace_) {
        // The first write of an exchange carries the whole frame.
        try {
            me->trace_(trace_direction::sent, bytes(data, data + count));
        } catch (...) {
            me->hook_error_ = std::current_exception();
            return -1;
        }
    }
    me->frame_written_ = true;
    const auto deadline = clock_type::now() + me->timeout_;
    for (;;) {
        const ssize_t put = ::write(me->fd_, data, count);
        if (put > 0) {
            return static_cast<int32_t>(put);
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            me->channel_error_ = std::string("write to the channel: ") + strerror(errno);
            return -1;
        }
        if (clock_type::now() >= deadline) {
            me->channel_error_ = "the channel takes no more bytes";
            return -1;
        }
        pollfd wait{me->fd_, POLLOUT, 0};
        const auto slice_end =
            me->interrupts_ ? std::min(deadline, clock_type::now() + IDLE_HOOK_INTERVAL) : deadline;
        if (poll(&wait, 1, poll_timeout(slice_end)) < 0 && errno != EINTR) {
            me->channel_error_ = std::string("poll on the channel: ") + strerror(errno);
            return -1;
        }
        if (me->interrupt_due()) {
            me->hook_error_ =
                std::make_exception_ptr(protocol_error(fault::interrupted, "interrupted"));
            return -1;
        }
    }
}

int32_t client::read_channel(void* self, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    auto* me = static_cast<client*>(self);
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const ssize_t got = ::read(me->fd_, buffer, room);
        if (got > 0) {
            if (me->frame_written_) {
                me->exchange_bytes_.insert(me->exchange_bytes_.end(), buffer, buffer + got);
            } else if (me->trace_) {
                me->trace_(trace_direction::discarded, bytes(buffer, buffer + got));
            }
            return static_cast<int32_t>(got);
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            me->channel_error_ = std::string("read from the channel: ") + strerror(errno);
            return -1;
        }
        const bool hung_up = got == 0 || errno == EIO;
        if (clock_type::now() >= deadline) {
            return 0;
        }
        if (me->interrupt_due()) {
            me->hook_error_ =
                std::make_exception_ptr(protocol_error(fault::interrupted, "interrupted"));
            return -1;
        }
        if (hung_up) {
            // Nobody holds the other end right now.
            me->hung_up_ = true;
            std::this_thread::sleep_for(HANGUP_RETRY);
            continue;
        }
        const auto slice_end = me->idle_ || me->interrupts_
                                   ? std::min(deadline, clock_type::now() + IDLE_HOOK_INTERVAL)
                                   : deadline;
        pollfd wait{me->fd_, POLLIN, 0};
        const int ready = poll(&wait, 1, poll_timeout(slice_end));
        if (ready < 0 && errno != EINTR) {
            me->channel_error_ = std::string("poll on the channel: ") + strerror(errno);
            return -1;
        }
        if (ready == 0 && me->idle_) {
            try {
                me->idle_();
            } catch (...) {
                me->hook_error_ = std::current_exception();
                return -1;
            }
        }
    }
}

void client::note_interrupts() {
    interrupts_before_ = interrupts_ ? interrupts_() : 0;
    interrupt_seen_.reset();
}

bool client::interrupt_due() {
    if (!interrupts_ || interrupts_() == interrupts_before_) {
        return false;
    }
    const auto now = clock_type::now();
    if (!interrupt_seen_) {
        interrupt_seen_ = now;
    }
    return now - *interrupt_seen_ >= INTERRUPT_GRACE;
}

void client::interruptible_sleep(std::chrono::milliseconds span) {
    const unsigned before = interrupts_ ? interrupts_() : 0;
    const auto end = clock_type::now() + span;
    while (clock_type::now() < end) {
        if (interrupts_ && interrupts_() != before) {
            throw protocol_error(fault::interrupted, "interrupted");
        }
        std::this_thread::sleep_for(
            std::min<clock_type::duration>(IDLE_HOOK_INTERVAL, end - clock_type::now()));
    }
}

// Cut to 32 bits, the count wraps after about 49.7 days. Only differences taken in unsigned 32-bit
// arithmetic mean anything: from 4294967290 to 10 is 16 ms.
uint32_t client::clock_ms(void*) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch())
            .count());
}

// Turns a failed result into an exception; every path through it throws. It reads the parser,
// channel_error_ and hung_up_ as the last exchange left them, so no other exchange may run in
// between.
void client::fail(int result, uint8_t cmd) {
    // Comes first, because the callbacks report a throwing hook with the same -1 as a channel
    // error. The exchange empties hook_error_, so a later failure does not throw the old exception
    // again.
    if (hook_error_) {
        std::rethrow_exception(std::exchange(hook_error_, nullptr));
    }
    switch (result) {
    case RFS_TRANSPORT:
        throw protocol_error(fault::channel, channel_error_);
    case RFS_POSITION_UNKNOWN:
        // A descriptor command's failure once it went out: the exchange as it
        // stood tells what was missing or wrong.
        if (core_->parser.stage == RFS_STAGE_DONE || core_->parser.stage == RFS_STAGE_FAILED) {
            throw protocol_error(fault::malformed,
                                 command_name(cmd) + " reply: " +
                                     parse_fault_text(core_->parser.stage == RFS_STAGE_FAILED
                                                          ? core_->parser.result
                                                          : result,
                                                      core_->parser) +
                                     " (the file's position is unknown)");
        }
        [[fallthrough]];
    case RFS_NO_ACK:
    case RFS_NO_REPLY: {
        // Reached for a missing acknowledgement or reply, and for an unknown position where the
        // exchange stopped before its reply was complete.
        std::string what =
            missing_of(core_->parser) + " within " + std::to_string(timeout_.count()) + " ms";
        if (hung_up_) {
            what += " (the channel's other end is closed: is the service running?)";
        }
        throw protocol_error(fault_of(result, core_->parser), what);
    }
    case RFS_UNEXPECTED_REPLY:
        throw protocol_error(fault::mismatch, command_name(cmd) +
                                                  ": a reply came to a request the service "
                                                  "should leave unanswered");
    case RFS_BAD_KIND:
    case RFS_BAD_ORIGIN:
    case RFS_BAD_CMD:
    case RFS_BAD_FD:
    case RFS_BAD_STATUS:
        // The same check once more, for its words.
        check_reply_header(parse_packet(rfs_parser_packet(&core_->parser),
                                        rfs_parser_packet_length(&core_->parser)),
                           cmd, core_->fd);
        // Reached only if the repeated check finds nothing to object to; the result's name then
        // has to do.
        throw protocol_error(fault::mismatch,
                             command_name(cmd) + " reply: " + rfs_result_name(result));
    // The caller's argument is at fault here, not the channel or the service, hence the different
    // exception type.
    case RFS_TOO_LONG:
        throw std::invalid_argument(command_name(cmd) + ": the request does not fit a packet");
    default:
        throw protocol_error(fault_of(result, core_->parser),
                             parse_fault_text(result, core_->parser));
    }
}

template <class core_call> int client::run_core(core_call call) {
    if (idle_) {
        idle_();
    }
    discard_pending();
    frame_written_ = false;
    hung_up_ = false;
    note_interrupts();
    exchange_bytes_.clear();
    channel_error_.clear();
    const int result = call();
    const bool sent = frame_written_;
    frame_written_ = false;
    if (trace_ && sent) {
        trace_(trace_direction::received, exchange_bytes_);
    }
    return result;
}

packet_fields client::exchange(uint8_t cmd, int32_t fd, const bytes& data, bool reply_expected) {
    const int result = run_core([&] {
        return rfs_request(core_.get(), cmd, fd, data.data(), data.size(), reply_expected);
    });
    // There is no packet to parse after a request that rightly stayed unanswered; the caller gets
    // an empty one.
    if (!reply_expected && result == RFS_OK) {
        return {};
    }
    // RFS_FAILED is an answer too: the packet is returned with its failure status, and only a
    // broken exchange throws.
    if (result != RFS_OK && result != RFS_FAILED) {
        fail(result, cmd);
    }
    return parse_packet(rfs_parser_packet(&core_->parser),
                        rfs_parser_packet_length(&core_->parser));
}

packet_fields client::request(uint8_t cmd, int32_t fd, const bytes& data) {
    return exchange(cmd, fd, data, true);
}

// A reply that comes all the same makes the C client return RFS_UNEXPECTED_REPLY, which fail()
// throws as a mismatch.
void client::request_unanswered(uint8_t cmd, int32_t fd, const bytes& data) {
    exchange(cmd, fd, data, false);
}

// Throws in every case, choosing between two kinds of failure. A complete reply whose data was
// turned down, such as a record of the wrong length, is described by `words`; anything else, such
// as a timeout, goes to fail().
void client::refuse(int result, uint8_t cmd, const reply_words& words) {
    // The context keeps the exchange's own result apart from the decoder's:
    // an answered exchange whose call still failed had its data refused.
    const bool answered = core_->outcome == RFS_OK || core_->outcome == RFS_FAILED;
    if (answered &&
        (result == RFS_BAD_DATA || result == RFS_BAD_STATUS || result == RFS_POSITION_UNKNOWN)) {
        const packet_fields reply = parse_packet(rfs_parser_packet(&core_->parser),
                                                 rfs_parser_packet_length(&core_->parser));
        std::string what = words(reply, result);
        if (result == RFS_POSITION_UNKNOWN) {
            what += " (the file's position is unknown)";
        }
        throw protocol_error(result == RFS_BAD_STATUS ? fault::mismatch : fault::malformed, what);
    }
    fail(result, cmd);
}

// A failure reported by the service is an ordinary return value here; exceptions are kept for
// exchanges that went wrong. `words` is called only for a refused reply. The last line needs no
// return after it, since refuse() does not come back.
int8_t client::status_of(int result, uint8_t cmd, const reply_words& words) {
    if (result == RFS_OK) {
        return RFS_STATUS_OK;
    }
    if (result == RFS_FAILED) {
        return RFS_STATUS_FAILED;
    }
    refuse(result, cmd, words);
}

// The outcome lies in the returned descriptor, not in a status: a failed open gives
// RFS_OPEN_FAILED and does not throw.
int32_t client::open(const std::string& path, uint32_t flags, uint32_t mode) {
    const char* text = c_path(path, RFS_CMD_OPEN);
    int32_t fd = RFS_OPEN_FAILED;
    const int result = run_core([&] { return rfs_open(core_.get(), text, flags, mode, &fd); });
    // The returned status is dropped on purpose, because it is the same for a successful and a
    // failed open. The call is still needed to throw on a broken exchange.
    status_of(result, RFS_CMD_OPEN, [](const packet_fields& reply, int refused) {
        if (refused == RFS_BAD_STATUS) {
            return "open reply: status " + std::to_string(reply.status) +
                   ", the service always answers open with -1";
        }
        // Has to come before the decoding below, which reads four bytes from the data.
        if (reply.data.size() != RFS_VALUE_REPLY_SIZE) {
            return data_length_words(RFS_CMD_OPEN, reply, RFS_VALUE_REPLY_SIZE);
        }
        return "open reply: descriptor " + std::to_string(rfs_load_le32_signed(reply.data.data())) +
               ", neither a descriptor nor -1";
    });
    return fd;
}

value_reply<bytes> client::read(int32_t fd, uint32_t count) {
    value_reply<bytes> result;
    // The C client puts no more into it than a reply may carry.
    result.value.resize(std::min<size_t>(count, RFS_MAX_PACKET_DATA));
    uint32_t got = 0;
    const int outcome =
        run_core([&] { return rfs_read(core_.get(), fd, result.value.data(), count, &got); });
    result.status = status_of(outcome, RFS_CMD_READ, [count](const packet_fields& reply, int) {
        // (A packet carries no more than RFS_MAX_PACKET_DATA: a good reply
        // is refused only for more than the count.)
        const uint32_t asked = reply.status == RFS_STATUS_OK ? count : 0;
        return "read reply carries " + std::to_string(reply.data.size()) +
               " bytes, more than the " + std::to_string(asked) + " it may";
    });
    // Cuts the buffer from its full size to what arrived; `got` starts at 0, so a failed read ends
    // up with an empty value.
    result.value.resize(got);
    return result;
}

// The commands from here on share one pattern: run_core() does the exchange, the C client stores
// the value through the pointer, and status_of() yields the status or throws. sized() only
// supplies the words for a reply of the wrong length.
value_reply<int32_t> client::write(int32_t fd, const uint8_t* data, size_t count) {
    value_reply<int32_t> result;
    const int outcome =
        run_core([&] { return rfs_write(core_.get(), fd, data, count, &result.value); });
    result.status = status_of(outcome, RFS_CMD_WRITE, sized(RFS_CMD_WRITE, RFS_VALUE_REPLY_SIZE));
    return result;
}

value_reply<int32_t> client::lseek(int32_t fd, int32_t offset, int32_t whence) {
    value_reply<int32_t> result;
    const int outcome =
        run_core([&] { return rfs_lseek(core_.get(), fd, offset, whence, &result.value); });
    result.status = status_of(outcome, RFS_CMD_LSEEK, sized(RFS_CMD_LSEEK, RFS_VALUE_REPLY_SIZE));
    return result;
}

value_reply<int32_t> client::fsize(int32_t fd) {
    value_reply<int32_t> result;
    const int outcome = run_core([&] { return rfs_fsize(core_.get(), fd, &result.value); });
    result.status = status_of(outcome, RFS_CMD_FSIZE, sized(RFS_CMD_FSIZE, RFS_VALUE_REPLY_SIZE));
    return result;
}

status_reply client::ftrunc(int32_t fd, int32_t length) {
    status_reply result;
    const int outcome = run_core([&] { return rfs_ftrunc(core_.get(), fd, length); });
    // This reply is measured as carrying a value, unlike those of flush and close, but
    // rfs_ftrunc() is given no place to store it, so only the status is passed on.
    result.status = status_of(outcome, RFS_CMD_FTRUNC, sized(RFS_CMD_FTRUNC, RFS_VALUE_REPLY_SIZE));
    return result;
}

status_reply client::flush(int32_t fd) {
    status_reply result;
    const int outcome = run_core([&] { return rfs_flush(core_.get(), fd); });
    result.status = status_of(outcome, RFS_CMD_FLUSH, sized(RFS_CMD_FLUSH, 0));
    return result;
}

status_reply client::close(int32_t fd) {
    status_reply result;
    const int outcome = run_core([&] { return rfs_close(core_.get(), fd); });
    result.status = status_of(outcome, RFS_CMD_CLOSE, sized(RFS_CMD_CLOSE, 0));
    return result;
}

// Judge by the status, not by the value: the service sends the low 32 bits of the size as a signed
// number. A file of 3 GiB arrives as -1073741824 with a good status, and one of 4 GiB less a byte
// as -1.
value_reply<int32_t> client::path_fsize(const std::string& path) {
    const char* text = c_path(path, RFS_CMD_PATH_FSIZE);
    value_reply<int32_t> result;
    const int outcome = run_core([&] { return rfs_path_fsize(core_.get(), text, &result.value); });
    result.status =
        status_of(outcome, RFS_CMD_PATH_FSIZE, sized(RFS_CMD_PATH_FSIZE, RFS_VALUE_REPLY_SIZE));
    return result;
}

value_reply<rfs_statfs_record> client::statfs(const std::string& path) {
    const char* text = c_path(path, RFS_CMD_STATFS);
    value_reply<rfs_statfs_record> result;
    const int outcome = run_core([&] { return rfs_statfs(core_.get(), text, &result.value); });
    result.status =
        status_of(outcome, RFS_CMD_STATFS, sized(RFS_CMD_STATFS, RFS_STATFS_RECORD_SIZE));
    return result;
}

// On failure the service sends a record of zeros, so its fields mean something only with a good
// status. They are also narrower than those of stat(): the size holds just the low 32 bits.
value_reply<rfs_stat_record> client::stat(const std::string& path) {
    const char* text = c_path(path, RFS_CMD_STAT);
    value_reply<rfs_stat_record> result;
    const int outcome = run_core([&] { return rfs_stat(core_.get(), text, &result.value); });
    result.status = status_of(outcome, RFS_CMD_STAT, sized(RFS_CMD_STAT, RFS_STAT_RECORD_SIZE));
    return result;
}

// The service drops one trailing '*' and empties a directory without removing the directory
// itself. A good status does not prove that everything beneath it is gone, as failures there are
// not reported.
status_reply client::remove(const std::string& path) {
    const char* text = c_path(path, RFS_CMD_REMOVE);
    status_reply result;
    const int outcome = run_core([&] { return rfs_remove(core_.get(), text); });
    result.status = status_of(outcome, RFS_CMD_REMOVE, sized(RFS_CMD_REMOVE, 0));
    return result;
}

status_reply client::move(const std::string& source, const std::string& destination) {
    // Both are checked because the request separates the two paths by a NUL: one inside the source
    // would move the boundary and change the destination.
    const char* from = c_path(source, RFS_CMD_MOVE);
    const char* to = c_path(destination, RFS_CMD_MOVE);
    status_reply result;
    const int outcome = run_core([&] { return rfs_move(core_.get(), from, to); });
    result.status = status_of(outcome, RFS_CMD_MOVE, sized(RFS_CMD_MOVE, 0));
    return result;
}

// One bare step of a walk, with none of the restarts walk() makes. A good status with an empty
// name marks the end of the directory.
value_reply<list_entry> client::list_next(const std::string& dir) {
    const char* text = c_path(dir, RFS_CMD_LIST);
    rfs_list_entry entry{};
    const int outcome = run_core([&] { return rfs_list_step(core_.get(), text, &entry); });
    value_reply<list_entry> result;
    result.status = status_of(outcome, RFS_CMD_LIST, list_words());
    result.value = entry_of(entry);
    return result;
}

// The status is the whole answer. Failure covers a missing path as well as one under the SD root
// while no card is mounted.
status_reply client::find(const std::string& path) {
    const char* text = c_path(path, RFS_CMD_FIND);
    status_reply result;
    const int outcome = run_core([&] { return rfs_find(core_.get(), text); });
    result.status = status_of(outcome, RFS_CMD_FIND, sized(RFS_CMD_FIND, 0));
    return result;
}

value_reply<std::string> client::chdir(const std::string& path) {
    const char* text = c_path(path, RFS_CMD_CHDIR);
    // Zeroed, so that the text is an empty string if the C client stores nothing.
    rfs_path directory{};
    const int outcome = run_core([&] { return rfs_chdir(core_.get(), text, &directory); });
    value_reply<std::string> result;
    result.status = status_of(outcome, RFS_CMD_CHDIR, [](const packet_fields& reply, int) {
        return "chdir reply is not a NUL-terminated string of at most " +
               std::to_string(RFS_CHDIR_REPLY_MAX) + " bytes (" +
               std::to_string(reply.data.size()) + " data bytes)";
    });
    // On success this is the new directory with '/' appended, "//" for the root, ready for a name
    // to be joined on. On failure the service sends back the requested path or an empty string, so
    // the value must not be taken for the working directory.
    result.value.assign(directory.text);
    return result;
}

// A path that already exists is a failure, and so is one whose parent is missing: the service
// makes one level only.
status_reply client::mkdir(const std::string& path) {
    const char* text = c_path(path, RFS_CMD_MKDIR);
    status_reply result;
    const int outcome = run_core([&] { return rfs_mkdir(core_.get(), text); });
    result.status = status_of(outcome, RFS_CMD_MKDIR, sized(RFS_CMD_MKDIR, 0));
    return result;
}

value_reply<std::vector<list_entry>> client::list(const std::string& dir) {
    walk_result walked = walk(dir, LIST_WALK_LIMIT);
    // An endless listing is treated as a fault of the service, not returned as a shortened list.
    if (walked.end == walk_end::too_many) {
        throw protocol_error(fault::malformed, "list of " + dir + ": no end after " +
                                                   std::to_string(LIST_WALK_LIMIT) + " entries");
    }
    value_reply<std::vector<list_entry>> result;
    // No stop function is passed, so what is left besides a complete walk is one the service
    // failed; the entries read before that are still returned.
    result.status = walked.end == walk_end::complete ? RFS_STATUS_OK : RFS_STATUS_FAILED;
    result.value = std::move(walked.entries);
    return result;
}

walk_result client::walk(const std::string& dir, size_t most, const std::function<bool()>& stop) {
    return walk(dir, most, stop, {});
}

walk_result client::walk(const std::string& dir, size_t most, const std::function<bool()>& stop,
                         const entry_hook& each) {
    const char* text = c_path(dir, RFS_CMD_LIST);
    // Let an unfinished walk lapse rather than have the C client end it with
    // a request of another path: the log shows this walk alone.
    if (core_->walk_open) {
        const uint32_t since = clock_ms(this) - core_->walk_last_step_ms;
        if (since < static_cast<uint32_t>(LIST_WALK_SETTLE.count())) {
            interruptible_sleep(LIST_WALK_SETTLE - std::chrono::milliseconds(since));
        }
    }
    walk_result result;
    rfs_list_walk walk{};
    rfs_list_entry entry{};
    int restarts = 0;
    int step = run_core([&] { return rfs_list_begin(core_.get(), &walk, text); });
    while (step == RFS_OK) {
        if (stop && stop()) {
            result.end = walk_end::stopped;
            return result;
        }
        step = run_core([&] { return rfs_list_next(core_.get(), &walk, &entry); });
        if (step == RFS_WALK_EXPIRED && each && result.count > 0) {
            result.end = walk_end::lapsed;
            return result;
        }
        if (step == RFS_WALK_EXPIRED && restarts++ < LIST_WALK_RESTARTS) {
            // A step came too late and the service starts again: so do we.
            result.entries.clear();
            result.count = 0;
            step = run_core([&] { return rfs_list_begin(core_.get(), &walk, text); });
            continue;
        }
        if (step != RFS_OK) {
            break;
        }
        if (entry.name_length == 0) {
            result.end = walk_end::complete;
            return result;
        }
        if (result.count == most) {
            result.end = walk_end::too_many;
            return result;
        }
        ++result.count;
        if (each) {
            each(entry_of(entry));
        } else {
            result.entries.push_back(entry_of(entry));
        }
    }
    if (step == RFS_FAILED) {
        result.end = walk_end::failed;
        return result;
    }
    refuse(step, RFS_CMD_LIST, list_words());
}

} // namespace peer
