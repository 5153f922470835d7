#include "peer/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "protocol/records.h"
#include "peer/protocol_error.h"
#include "peer/request_data.h"

namespace peer {
namespace {

using clock_type = std::chrono::steady_clock;

// Guards against a service that never ends a walk.
constexpr size_t LIST_WALK_LIMIT = 1u << 20;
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

} // namespace

client::client(int channel_fd, std::chrono::milliseconds reply_timeout)
    : fd_(channel_fd), timeout_(reply_timeout) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        channel_failure("cannot use the channel descriptor " + std::to_string(channel_fd));
    }
}

int32_t client::next_tag() {
    const uint8_t tag = tag_;
    tag_ = static_cast<uint8_t>(tag_ + 1);
    return tag;
}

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

packet_fields client::exchange(uint8_t cmd, int32_t fd, const bytes& data, bool reply_expected) {
    if (idle_) {
        idle_();
    }
    discard_pending();
    const bytes frame = wrap_frame(build_packet(cmd, fd, data, request_origin(cmd)));
    if (trace_) {
        trace_(trace_direction::sent, frame);
    }
    write_raw(frame);

    reply_reader reader;
    bool hung_up = false;
    const auto deadline = clock_type::now() + timeout_;
    const auto give_up = [&]() -> packet_fields {
        if (trace_) {
            trace_(trace_direction::received, reader.received());
        }
        if (!reply_expected && reader.acknowledged() && reader.received().size() == 2) {
            return {};
        }
        std::string what = reader.missing() + " within " + std::to_string(timeout_.count()) + " ms";
        if (hung_up) {
            what += " (the channel's other end is closed: is the service running?)";
        }
        throw protocol_error(reader.acknowledged() ? fault::no_reply : fault::no_ack, what);
    };

    uint8_t chunk[READ_CHUNK];
    for (;;) {
        if (clock_type::now() >= deadline) {
            return give_up();
        }
        pollfd wait{fd_, POLLIN, 0};
        const auto slice_end =
            idle_ ? std::min(deadline, clock_type::now() + IDLE_HOOK_INTERVAL) : deadline;
        const int ready = poll(&wait, 1, poll_timeout(slice_end));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            channel_failure("poll on the channel");
        }
        if (ready == 0) {
            if (idle_) {
                idle_();
            }
            continue;
        }
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            // EIO or end of file: nobody holds the other end right now.
            hung_up = true;
            std::this_thread::sleep_for(HANGUP_RETRY);
            continue;
        }
        try {
            if (reader.feed(chunk, static_cast<size_t>(got))) {
                break;
            }
        } catch (const protocol_error&) {
            if (trace_) {
                trace_(trace_direction::received, reader.received());
            }
            throw;
        }
    }
    if (trace_) {
        trace_(trace_direction::received, reader.received());
    }
    if (!reply_expected) {
        throw protocol_error(fault::mismatch, command_name(cmd) +
                                                  ": a reply came to a request the service "
                                                  "should leave unanswered");
    }
    packet_fields reply = reader.reply();
    check_reply_header(reply, cmd, fd);
    return reply;
}

packet_fields client::request(uint8_t cmd, int32_t fd, const bytes& data) {
    packet_fields reply = exchange(cmd, fd, data, true);
    if (cmd == CMD_LIST) {
        // Track the service's one listing cursor so list() knows whether a
        // walk may still be open. A refused request leaves the cursor alone.
        if (reply.status == STATUS_OK) {
            walk_open_ = reply.data.size() == LIST_ENTRY_SIZE && reply.data[LIST_ENTRY_NAME] != 0;
            last_list_step_ = clock_type::now();
        }
    }
    return reply;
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
    const packet_fields reply = path_request(CMD_OPEN, open_data(path, flags, mode));
    // The service answers every open with status -1 and tells success by the
    // descriptor in the data.
    if (reply.status != STATUS_FAILED) {
        throw protocol_error(fault::mismatch, "open reply: status " + std::to_string(reply.status) +
                                                  ", the service always answers open with -1");
    }
    return decode_value(reply.data, "open");
}

value_reply<bytes> client::read(int32_t fd, uint32_t count) {
    packet_fields reply = request(CMD_READ, fd, u32_data(count));
    const size_t most = reply.status == STATUS_OK ? std::min<size_t>(count, MAX_PACKET_DATA) : 0;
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
    return value_of(request(CMD_WRITE, fd, bytes(data, data + count)), "write");
}

value_reply<int32_t> client::lseek(int32_t fd, int32_t offset, int32_t whence) {
    return value_of(request(CMD_LSEEK, fd, lseek_data(offset, whence)), "lseek");
}

value_reply<int32_t> client::fsize(int32_t fd) {
    return value_of(request(CMD_FSIZE, fd, {}), "fsize");
}

value_reply<int32_t> client::ftrunc(int32_t fd, int32_t length) {
    return value_of(request(CMD_FTRUNC, fd, u32_data(static_cast<uint32_t>(length))), "ftrunc");
}

status_reply client::flush(int32_t fd) {
    return status_of(request(CMD_FLUSH, fd, {}), CMD_FLUSH);
}

status_reply client::close(int32_t fd) {
    return status_of(request(CMD_CLOSE, fd, {}), CMD_CLOSE);
}

value_reply<int32_t> client::path_fsize(const std::string& path) {
    return value_of(path_request(CMD_PATH_FSIZE, path_data(path)), "path_fsize");
}

value_reply<statfs_record> client::statfs(const std::string& path) {
    const packet_fields reply = path_request(CMD_STATFS, path_data(path));
    value_reply<statfs_record> result;
    result.status = reply.status;
    result.value = decode_statfs_record(reply.data);
    return result;
}

value_reply<stat_record> client::stat(const std::string& path) {
    const packet_fields reply = path_request(CMD_STAT, path_data(path));
    value_reply<stat_record> result;
    result.status = reply.status;
    result.value = decode_stat_record(reply.data);
    return result;
}

status_reply client::remove(const std::string& path) {
    return status_of(path_request(CMD_REMOVE, path_data(path)), CMD_REMOVE);
}

status_reply client::move(const std::string& source, const std::string& destination) {
    return status_of(path_request(CMD_MOVE, move_data(source, destination)), CMD_MOVE);
}

value_reply<list_entry> client::list_next(const std::string& dir) {
    const packet_fields reply = path_request(CMD_LIST, path_data(dir));
    value_reply<list_entry> result;
    result.status = reply.status;
    result.value = decode_list_entry(reply.data);
    return result;
}

status_reply client::find(const std::string& path) {
    return status_of(path_request(CMD_FIND, path_data(path)), CMD_FIND);
}

value_reply<std::string> client::chdir(const std::string& path) {
    const packet_fields reply = path_request(CMD_CHDIR, path_data(path));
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
    return status_of(path_request(CMD_MKDIR, path_data(path)), CMD_MKDIR);
}

value_reply<std::vector<list_entry>> client::list(const std::string& dir) {
    if (walk_open_) {
        const auto settled = last_list_step_ + LIST_WALK_SETTLE;
        if (clock_type::now() < settled) {
            std::this_thread::sleep_until(settled);
        }
    }
    value_reply<std::vector<list_entry>> result;
    for (size_t step = 0; step < LIST_WALK_LIMIT; ++step) {
        value_reply<list_entry> next = list_next(dir);
        if (!next.ok()) {
            result.status = next.status;
            return result;
        }
        if (next.value.end_of_walk()) {
            result.status = STATUS_OK;
            return result;
        }
        result.value.push_back(std::move(next.value));
    }
    throw protocol_error(fault::malformed, "list of " + dir + ": no end after " +
                                               std::to_string(LIST_WALK_LIMIT) + " entries");
}

} // namespace peer
