// SPDX-License-Identifier: MIT
#include "peer/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "peer/protocol_error.h"
#include "peer/request_data.h"

namespace peer {
namespace {

using clock_type = std::chrono::steady_clock;

// A walk the C client reports expired (a step came too late) starts again
// this many times before the list gives up.
constexpr int LIST_WALK_RESTARTS = 3;
constexpr size_t READ_CHUNK = 4096;
// After a hang-up (no process holds the channel's other end yet, or any
// more), poll reports it at once; look again this often until the deadline.
constexpr std::chrono::milliseconds HANGUP_RETRY{10};
// How often the idle hook runs while a reply is awaited.
constexpr std::chrono::milliseconds IDLE_HOOK_INTERVAL{20};

int poll_timeout(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) {
        return 0;
    }
    return static_cast<int>(left.count() + 1);
}

[[noreturn]] void channel_failure(const std::string& what) {
    throw protocol_error(fault::channel, what + ": " + strerror(errno));
}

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

} // namespace

client::client(int channel_fd, std::chrono::milliseconds reply_timeout)
    : fd_(channel_fd), timeout_(reply_timeout), core_(std::make_unique<rfs_client>()) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        channel_failure("cannot use the channel descriptor " + std::to_string(channel_fd));
    }
    const rfs_transport transport{this, write_channel, read_channel, clock_ms, 0, nullptr, nullptr};
    rfs_init(core_.get(), &transport);
    set_reply_timeout(reply_timeout);
}

client::~client() = default;

void client::set_reply_timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    rfs_set_timeout(core_.get(), static_cast<uint32_t>(limit.count()));
}

void client::set_next_tag(uint8_t tag) { rfs_set_next_tag(core_.get(), tag); }

int32_t client::next_tag() { return rfs_take_tag(core_.get()); }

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
        if (clock_type::now() >= deadline) {
            throw protocol_error(fault::channel, "the channel takes no more bytes (" +
                                                     std::to_string(done) + " of " +
                                                     std::to_string(data.size()) + " written)");
        }
        if (poll(&wait, 1, poll_timeout(deadline)) < 0 && errno != EINTR) {
            channel_failure("poll on the channel");
        }
    }
}

bytes client::read_raw(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    bytes got;
    const auto end = clock_type::now() + limit;
    auto quiet_end = clock_type::now() + quiet;
    uint8_t chunk[READ_CHUNK];
    for (;;) {
        const auto deadline = std::min(end, quiet_end);
        if (clock_type::now() >= deadline) {
            break;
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
        if (poll(&wait, 1, poll_timeout(deadline)) < 0 && errno != EINTR) {
            me->channel_error_ = std::string("poll on the channel: ") + strerror(errno);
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
        if (hung_up) {
            // Nobody holds the other end right now.
            me->hung_up_ = true;
            std::this_thread::sleep_for(HANGUP_RETRY);
            continue;
        }
        const auto slice_end =
            me->idle_ ? std::min(deadline, clock_type::now() + IDLE_HOOK_INTERVAL) : deadline;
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

uint32_t client::clock_ms(void*) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch())
            .count());
}

void client::fail(int result, uint8_t cmd, int32_t fd) {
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
            throw protocol_error(fault::malformed, command_name(cmd) + " reply: " +
                                                       parse_fault_text(
                                                           core_->parser.stage == RFS_STAGE_FAILED
                                                               ? core_->parser.result
                                                               : result,
                                                           core_->parser) +
                                                       " (the file's position is unknown)");
        }
        [[fallthrough]];
    case RFS_NO_ACK:
    case RFS_NO_REPLY: {
        std::string what = missing_of(core_->parser) + " within " +
                           std::to_string(timeout_.count()) + " ms";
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
                           cmd, fd);
        throw protocol_error(fault::mismatch, command_name(cmd) + " reply: " +
                                                  rfs_result_name(result));
    case RFS_TOO_LONG:
        throw std::invalid_argument(command_name(cmd) + ": the request does not fit a packet");
    default:
        throw protocol_error(fault_of(result, core_->parser), parse_fault_text(result, core_->parser));
    }
}

template <class core_call> int client::run_core(core_call call) {
    if (idle_) {
        idle_();
    }
    discard_pending();
    frame_written_ = false;
    hung_up_ = false;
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
    if (!reply_expected && result == RFS_OK) {
        return {};
    }
    if (result != RFS_OK && result != RFS_FAILED) {
        fail(result, cmd, fd);
    }
    return parse_packet(rfs_parser_packet(&core_->parser), rfs_parser_packet_length(&core_->parser));
}

packet_fields client::request(uint8_t cmd, int32_t fd, const bytes& data) {
    return exchange(cmd, fd, data, true);
}

void client::request_unanswered(uint8_t cmd, int32_t fd, const bytes& data) {
    exchange(cmd, fd, data, false);
}

packet_fields client::path_request(uint8_t cmd, const bytes& data) {
    return request(cmd, next_tag(), data);
}

status_reply client::status_of(const packet_fields& reply, uint8_t cmd) {
    if (!reply.data.empty()) {
        throw protocol_error(fault::malformed, command_name(cmd) + " reply carries " +
                                                   std::to_string(reply.data.size()) +
                                                   " data bytes, expected none");
    }
    status_reply result;
    result.status = reply.status;
    return result;
}

value_reply<int32_t> client::value_of(const packet_fields& reply, const char* what) {
    value_reply<int32_t> result;
    result.status = reply.status;
    result.value = decode_value(reply.data, what);
    return result;
}

int32_t client::open(const std::string& path, uint32_t flags, uint32_t mode) {
    const packet_fields reply = path_request(RFS_CMD_OPEN, open_data(path, flags, mode));
    // The service answers every open with status -1 and tells success by the
    // descriptor in the data.
    if (reply.status != RFS_STATUS_FAILED) {
        throw protocol_error(fault::mismatch, "open reply: status " + std::to_string(reply.status) +
                                                  ", the service always answers open with -1");
    }
    return decode_value(reply.data, "open");
}

value_reply<bytes> client::read(int32_t fd, uint32_t count) {
    packet_fields reply = request(RFS_CMD_READ, fd, u32_data(count));
    const size_t most = reply.status == RFS_STATUS_OK ? std::min<size_t>(count, RFS_MAX_PACKET_DATA) : 0;
    if (reply.data.size() > most) {
        throw protocol_error(fault::malformed,
                             "read reply carries " + std::to_string(reply.data.size()) +
                                 " bytes, more than the " + std::to_string(most) + " it may");
    }
    value_reply<bytes> result;
    result.status = reply.status;
    result.value = std::move(reply.data);
    return result;
}

value_reply<int32_t> client::write(int32_t fd, const uint8_t* data, size_t count) {
    return value_of(request(RFS_CMD_WRITE, fd, bytes(data, data + count)), "write");
}

value_reply<int32_t> client::lseek(int32_t fd, int32_t offset, int32_t whence) {
    return value_of(request(RFS_CMD_LSEEK, fd, lseek_data(offset, whence)), "lseek");
}

value_reply<int32_t> client::fsize(int32_t fd) {
    return value_of(request(RFS_CMD_FSIZE, fd, {}), "fsize");
}

value_reply<int32_t> client::ftrunc(int32_t fd, int32_t length) {
    return value_of(request(RFS_CMD_FTRUNC, fd, u32_data(static_cast<uint32_t>(length))), "ftrunc");
}

status_reply client::flush(int32_t fd) {
    return status_of(request(RFS_CMD_FLUSH, fd, {}), RFS_CMD_FLUSH);
}

status_reply client::close(int32_t fd) {
    return status_of(request(RFS_CMD_CLOSE, fd, {}), RFS_CMD_CLOSE);
}

value_reply<int32_t> client::path_fsize(const std::string& path) {
    return value_of(path_request(RFS_CMD_PATH_FSIZE, path_data(path)), "path_fsize");
}

value_reply<rfs_statfs_record> client::statfs(const std::string& path) {
    const packet_fields reply = path_request(RFS_CMD_STATFS, path_data(path));
    value_reply<rfs_statfs_record> result;
    result.status = reply.status;
    result.value = decode_statfs_record(reply.data);
    return result;
}

value_reply<rfs_stat_record> client::stat(const std::string& path) {
    const packet_fields reply = path_request(RFS_CMD_STAT, path_data(path));
    value_reply<rfs_stat_record> result;
    result.status = reply.status;
    result.value = decode_stat_record(reply.data);
    return result;
}

status_reply client::remove(const std::string& path) {
    return status_of(path_request(RFS_CMD_REMOVE, path_data(path)), RFS_CMD_REMOVE);
}

status_reply client::move(const std::string& source, const std::string& destination) {
    return status_of(path_request(RFS_CMD_MOVE, move_data(source, destination)), RFS_CMD_MOVE);
}

value_reply<list_entry> client::list_next(const std::string& dir) {
    const packet_fields reply = path_request(RFS_CMD_LIST, path_data(dir));
    value_reply<list_entry> result;
    result.status = reply.status;
    result.value = decode_list_entry(reply.data);
    return result;
}

status_reply client::find(const std::string& path) {
    return status_of(path_request(RFS_CMD_FIND, path_data(path)), RFS_CMD_FIND);
}

value_reply<std::string> client::chdir(const std::string& path) {
    const packet_fields reply = path_request(RFS_CMD_CHDIR, path_data(path));
    // One NUL-terminated string; the NUL is counted in the data length.
    if (reply.data.empty() || reply.data.back() != 0) {
        throw protocol_error(fault::malformed, "chdir reply is not a NUL-terminated string (" +
                                                   std::to_string(reply.data.size()) +
                                                   " data bytes)");
    }
    value_reply<std::string> result;
    result.status = reply.status;
    result.value.assign(reinterpret_cast<const char*>(reply.data.data()));
    return result;
}

status_reply client::mkdir(const std::string& path) {
    return status_of(path_request(RFS_CMD_MKDIR, path_data(path)), RFS_CMD_MKDIR);
}

value_reply<std::vector<list_entry>> client::list(const std::string& dir) {
    walk_result walked = walk(dir, LIST_WALK_LIMIT);
    if (walked.end == walk_end::too_many) {
        throw protocol_error(fault::malformed, "list of " + dir + ": no end after " +
                                                   std::to_string(LIST_WALK_LIMIT) + " entries");
    }
    value_reply<std::vector<list_entry>> result;
    result.status = walked.end == walk_end::complete ? RFS_STATUS_OK : RFS_STATUS_FAILED;
    result.value = std::move(walked.entries);
    return result;
}

walk_result client::walk(const std::string& dir, size_t most, const std::function<bool()>& stop) {
    // Let an unfinished walk lapse rather than have the C client end it with
    // a request of another path: the log shows this walk alone.
    if (core_->walk_open) {
        const uint32_t since = clock_ms(this) - core_->walk_last_step_ms;
        if (since < static_cast<uint32_t>(LIST_WALK_SETTLE.count())) {
            std::this_thread::sleep_for(LIST_WALK_SETTLE - std::chrono::milliseconds(since));
        }
    }
    walk_result result;
    rfs_list_walk walk{};
    rfs_list_entry entry{};
    int restarts = 0;
    int step = run_core([&] { return rfs_list_begin(core_.get(), &walk, dir.c_str()); });
    while (step == RFS_OK) {
        if (stop && stop()) {
            result.end = walk_end::stopped;
            return result;
        }
        step = run_core([&] { return rfs_list_next(core_.get(), &walk, &entry); });
        if (step == RFS_WALK_EXPIRED && restarts++ < LIST_WALK_RESTARTS) {
            // A step came too late and the service starts again: so do we.
            result.entries.clear();
            step = run_core([&] { return rfs_list_begin(core_.get(), &walk, dir.c_str()); });
            continue;
        }
        if (step != RFS_OK) {
            break;
        }
        if (entry.name_length == 0) {
            result.end = walk_end::complete;
            return result;
        }
        if (result.entries.size() == most) {
            result.end = walk_end::too_many;
            return result;
        }
        list_entry next;
        next.name.assign(entry.name, entry.name_length);
        next.size = entry.size;
        next.mtime = entry.mtime;
        result.entries.push_back(std::move(next));
    }
    if (step == RFS_FAILED) {
        result.end = walk_end::failed;
        return result;
    }
    fail(step, RFS_CMD_LIST, 0);
}

} // namespace peer
