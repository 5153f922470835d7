// SPDX-License-Identifier: MIT
#include "peer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peer/protocol_error.h"

namespace peer {
namespace {

// The flag and whence numbers travel untranslated to the board's open() and
// lseek(). The board runs Linux, so this host's <fcntl.h> values are its own.
constexpr uint32_t REMOTE_READ_ONLY = O_RDONLY;
constexpr uint32_t REMOTE_WRITE_CREATE = O_WRONLY | O_CREAT;
constexpr uint32_t REMOTE_TRUNCATE = O_TRUNC;
constexpr int32_t REMOTE_SEEK_SET = SEEK_SET;

// Positions and sizes travel as signed 32-bit values.
constexpr uint64_t REMOTE_POSITION_MAX = INT32_MAX;
// A stat record's size is the low 32 bits; its blocks are 512-byte units.
constexpr uint64_t REMOTE_SIZE_WRAP = uint64_t{1} << 32;
constexpr uint64_t REMOTE_BLOCK_BYTES = 512;

// The local side is read and written in blocks of this many whole chunks,
// so a transfer makes one local call per block rather than per request.
constexpr size_t LOCAL_BLOCK_CHUNKS = 44; // 65,384 bytes

// A get without resume writes here, beside the target, until it is complete.
constexpr const char PARTIAL_SUFFIX[] = ".remotefs-partial-XXXXXX";
// An interrupted get keeps its partial copy under this name, beside the
// target, for a get with resume to continue.
constexpr const char KEPT_SUFFIX[] = ".remotefs-partial";

using clock_type = std::chrono::steady_clock;

// A failure of the transfer, carried to the one place that closes up.
struct transfer_failed {
    std::string why;
};

class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd_; }
    // close() reports late write errors of the local file.
    bool close_checked() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string local_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

std::string status_text(int8_t status) {
    return "status " + std::to_string(status);
}

void write_all_local(int fd, const uint8_t* data, size_t count, const std::string& path) {
    size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(fd, data + done, count - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            throw transfer_failed{local_error("cannot write", path)};
        }
        done += static_cast<size_t>(put);
    }
}

// What a get received, written to the local file a block at a time. Every
// way out of the transfer flushes it first, so the local file holds each
// byte that came (a kept partial copy is continued from its size).
class local_writer {
  public:
    local_writer(int fd, const std::string& path) : fd_(fd), path_(path) {
        held_.reserve(LOCAL_BLOCK_CHUNKS * RFS_MAX_PACKET_DATA);
    }
    void append(const uint8_t* data, size_t count) {
        held_.insert(held_.end(), data, data + count);
        if (held_.size() >= LOCAL_BLOCK_CHUNKS * RFS_MAX_PACKET_DATA) {
            flush();
        }
    }
    void flush() {
        if (held_.empty()) {
            return;
        }
        try {
            write_all_local(fd_, held_.data(), held_.size(), path_);
        } catch (const transfer_failed&) {
            held_.clear(); // written or not, never twice
            throw;
        }
        held_.clear();
    }
    // On the way out of a failed transfer, whose own reason stands.
    void flush_quietly() noexcept {
        try {
            flush();
        } catch (const transfer_failed&) {
            // The failure being reported already ends the transfer.
        }
    }

  private:
    int fd_;
    const std::string& path_;
    bytes held_;
};

// Seeks the remote descriptor to an absolute position and insists on it.
// A get resumed from `position` bytes a local copy already holds: no more
// than the remote file has, and within what a 32-bit lseek reaches.
void check_resume_position(uint64_t position, uint64_t remote_size, const std::string& held,
                           const std::string& remote_path) {
    if (position > remote_size) {
        throw transfer_failed{"cannot resume: " + held + " already has " +
                              std::to_string(position) + " bytes, more than the " +
                              std::to_string(remote_size) + " of " + remote_path};
    }
    if (position > REMOTE_POSITION_MAX) {
        throw transfer_failed{"cannot resume beyond 2 GiB: positions travel as "
                              "32-bit values"};
    }
}

void remote_seek(client& channel, int32_t fd, uint64_t position, const std::string& path) {
    const value_reply<int32_t> moved =
        channel.lseek(fd, static_cast<int32_t>(position), REMOTE_SEEK_SET);
    if (!moved.ok() || moved.value != static_cast<int32_t>(position)) {
        throw transfer_failed{"lseek of " + path + " to " + std::to_string(position) +
                              " answered " + status_text(moved.status) + ", position " +
                              std::to_string(moved.value)};
    }
}

// Whether the channel can carry the requests that close up after error: not
// after it failed, nor after Ctrl-C ended a wait the board left unanswered.
bool channel_still_usable(const protocol_error& error) {
    return error.kind() != fault::channel && error.kind() != fault::interrupted;
}

void check_interrupted(const transfer_options& options) {
    if (options.interrupted && options.interrupted()) {
        throw transfer_failed{"interrupted"};
    }
}

// Runs body with the remote descriptor, closes it (a close that fails fails the
// transfer), and turns every failure into the result. channel_usable tells
// afterwards whether the channel can still carry requests.
template <class Body>
transfer_result run_transfer(client& channel, int32_t fd, const std::string& remote_path,
                             transfer_result result, bool& channel_usable, Body body) {
    const auto started = clock_type::now();
    channel_usable = true;
    try {
        body(result);
    } catch (const transfer_failed& failed) {
        result.failure = failed.why;
        result.interrupted = failed.why == "interrupted";
    } catch (const protocol_error& error) {
        result.failure = error.what();
        result.interrupted = error.kind() == fault::interrupted;
        channel_usable = channel_still_usable(error);
    }
    if (channel_usable) {
        try {
            const status_reply closed = channel.close(fd);
            if (!closed.ok() && result.failure.empty()) {
                result.failure =
                    "close of " + remote_path + " answered " + status_text(closed.status);
            }
        } catch (const protocol_error& error) {
            if (result.failure.empty()) {
                result.failure = error.what();
                result.interrupted = error.kind() == fault::interrupted;
            }
            channel_usable = channel_still_usable(error);
        }
    }
    result.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    result.ok = result.failure.empty();
    return result;
}

void report(const transfer_options& options, uint64_t done, uint64_t total, uint64_t start) {
    if (options.progress) {
        options.progress(transfer_progress{done, total, start});
    }
}

// What a failed put left on the board, asked of the service itself.
std::string remote_leftover(client& channel, bool channel_usable, bool interrupted,
                            const std::string& remote_path, uint64_t local_size,
                            const std::string& resume_hint) {
    if (!channel_usable) {
        return "what " + remote_path + " on the board holds is unknown (" +
               (interrupted ? "no answer came before Ctrl-C" : "the channel failed") + ")";
    }
    try {
        const value_reply<int32_t> size = channel.path_fsize(remote_path);
        if (!size.ok()) {
            return remote_path + " is not on the board";
        }
        return remote_path + " on the board holds " +
               std::to_string(static_cast<uint32_t>(size.value)) + " of " +
               std::to_string(local_size) + " bytes (" + resume_hint + ")";
    } catch (const protocol_error&) {
        return "what " + remote_path + " on the board holds is unknown (no answer)";
    }
}

// Why a write came up short. The service answers a full file system with a
// short count (or -1) and no reason, so its statfs is asked: when the free
// blocks cannot take what was left unwritten, the board is full.
std::string short_write_reason(client& channel, const std::string& remote_path, uint64_t offset,
                               size_t sent, const value_reply<int32_t>& written) {
    const std::string write = "write of " + std::to_string(sent) + " bytes at offset " +
                              std::to_string(offset) + " of " + remote_path;
    const size_t stored =
        written.ok() && written.value > 0 ? std::min(static_cast<size_t>(written.value), sent) : 0;
    const size_t unwritten = sent - stored;
    try {
        const value_reply<rfs_statfs_record> room = channel.statfs(remote_path);
        const uint64_t blocks_needed =
            room.value.bsize == 0 ? 1 : (unwritten + room.value.bsize - 1) / room.value.bsize;
        if (room.ok() && room.value.bavail < blocks_needed) {
            return "no space left on the board (the " + write + " stored " +
                   std::to_string(stored) + "; its file system has " +
                   std::to_string(room.value.bavail) + " blocks free)";
        }
    } catch (const protocol_error&) {
        // The write's own answer is the reason; the close that follows finds
        // out whether the channel still works.
    }
    return write + " answered " + status_text(written.status) + ", " +
           std::to_string(written.value) + " bytes written";
}

// How the file read through fd moved since `before` was taken, given that
// the reads ended at byte `end`; "" when it did not.
std::string local_change(int fd, const struct stat& before, uint64_t end) {
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return std::string("fstat failed: ") + strerror(errno);
    }
    if (now.st_size != before.st_size || end != static_cast<uint64_t>(before.st_size)) {
        return "size " + std::to_string(before.st_size) + " at the start, " +
               std::to_string(now.st_size) + " at the end, " + std::to_string(end) + " read";
    }
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != before.st_ctim.tv_nsec ||
        now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        return "its change time moved";
    }
    return {};
}

// The remote path must be a regular file of a size the protocol carries
// before anything local is touched; info is its stat record.
std::string check_remote_regular(const std::string& remote_path, const rfs_stat_record& info) {
    if (S_ISDIR(info.mode)) {
        return remote_path + " is a directory, not a regular file";
    }
    if (!S_ISREG(info.mode)) {
        return remote_path + " is not a regular file";
    }
    return uncarried_size(remote_path, info.size, info.blocks);
}

// The file a get replaces: a symbolic link's target rather than the link.
std::string replaced_file(const std::string& local_path) {
    struct stat info {};
    if (lstat(local_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char* target = realpath(local_path.c_str(), nullptr);
        if (target != nullptr) {
            std::string resolved = target;
            free(target);
            return resolved;
        }
    }
    return local_path;
}

// Permission bits of the finished copy: those of the file it replaces, or
// 0644 less the umask for a new one.
mode_t copy_mode(const std::string& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        return info.st_mode & 07777;
    }
    const mode_t mask = umask(0);
    umask(mask);
    return 0644 & ~mask;
}

// ".NAME<suffix>" beside the target: made from the local target alone,
// never from a name the board sent.
std::string partial_path_beside(const std::string& target, const char* suffix = PARTIAL_SUFFIX) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + name + suffix;
}

// Whether path is a regular file of its own (no symbolic link).
bool is_plain_file(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::string uncarried_size(const std::string& path, uint64_t size, uint64_t blocks) {
    if (size > REMOTE_POSITION_MAX) {
        return "the protocol cannot carry " + path + ": it has " + std::to_string(size) +
               " bytes, and positions travel as signed 32-bit values (sizes as their low 32 "
               "bits), so 2 GiB or more never fit";
    }
    if (blocks * REMOTE_BLOCK_BYTES >= REMOTE_SIZE_WRAP) {
        return "the protocol cannot carry " + path + ": its " + std::to_string(blocks) +
               " blocks of 512 bytes hold 4 GiB or more, and its size comes as its low 32 "
               "bits alone (" +
               std::to_string(size) + ")";
    }
    return {};
}

transfer_result put_file(client& channel, const std::string& local_path,
                         const std::string& remote_path, const transfer_options& options) {
    transfer_result result;
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
    file_descriptor local(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (local.get() < 0 || fstat(local.get(), &info) != 0) {
        result.failure = local_error("cannot open", local_path);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.skipped = true;
        result.failure = local_path + " is not a regular file";
        return result;
    }
    const int status_flags = fcntl(local.get(), F_GETFL);
    if (status_flags < 0 || fcntl(local.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        result.failure = local_error("cannot read", local_path);
        return result;
    }
    const auto local_size = static_cast<uint64_t>(info.st_size);
    result.total = local_size;
    // Refused before the open, which would create or truncate the remote file.
    if (std::string why = uncarried_size(local_path, local_size); !why.empty()) {
        result.failure = std::move(why);
        result.left = "nothing was sent";
        return result;
    }
    const int mode =
        options.create_mode >= 0 ? options.create_mode : static_cast<int>(info.st_mode & 0777);
    const uint32_t flags = REMOTE_WRITE_CREATE | (options.resume ? 0 : REMOTE_TRUNCATE);

    int32_t fd = -1;
    bool channel_usable = true;
    try {
        fd = channel.open(remote_path, flags, static_cast<uint32_t>(mode));
        if (fd < 0) {
            result.failure = "open of " + remote_path + " for writing failed (descriptor -1)";
        }
    } catch (const protocol_error& error) {
        result.failure = error.what();
        result.interrupted = error.kind() == fault::interrupted;
        channel_usable = channel_still_usable(error);
    }
    if (!result.failure.empty()) {
        result.left = remote_leftover(channel, channel_usable, result.interrupted, remote_path,
                                      local_size, options.put_resume_hint);
        return result;
    }

    result = run_transfer(
        channel, fd, remote_path, result, channel_usable, [&](transfer_result& progress) {
            uint64_t position = 0;
            if (options.resume) {
                const value_reply<int32_t> size = channel.fsize(fd);
                position = static_cast<uint64_t>(size.value < 0 ? 0 : size.value);
                if (position > local_size) {
                    throw transfer_failed{"cannot resume: " + remote_path + " already has " +
                                          std::to_string(position) + " bytes, more than the " +
                                          std::to_string(local_size) + " of " + local_path};
                }
                remote_seek(channel, fd, position, remote_path);
                if (lseek(local.get(), static_cast<off_t>(position), SEEK_SET) < 0) {
                    throw transfer_failed{local_error("cannot seek in", local_path)};
                }
            }
            progress.start = position;
            report(options, position, local_size, position);
            bytes block(LOCAL_BLOCK_CHUNKS * RFS_MAX_PACKET_DATA);
            size_t held = 0; // bytes of the block read from the local file
            size_t sent = 0; // of them, those written to the board
            for (;;) {
                check_interrupted(options);
                if (sent == held) {
                    const ssize_t got = ::read(local.get(), block.data(), block.size());
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    if (got < 0) {
                        throw transfer_failed{local_error("cannot read", local_path)};
                    }
                    if (got == 0) {
                        break;
                    }
                    held = static_cast<size_t>(got);
                    sent = 0;
                }
                const size_t count = std::min<size_t>(RFS_MAX_PACKET_DATA, held - sent);
                const value_reply<int32_t> written = channel.write(fd, block.data() + sent, count);
                if (!written.ok() || written.value != static_cast<int32_t>(count)) {
                    throw transfer_failed{
                        short_write_reason(channel, remote_path, position, count, written)};
                }
                sent += count;
                position += count;
                progress.transferred += count;
                report(options, position, local_size, progress.start);
            }
            if (const std::string change = local_change(local.get(), info, position);
                !change.empty()) {
                throw transfer_failed{local_path + " changed while it was read (" + change +
                                      "): the copy is no snapshot of it"};
            }
        });
    if (!result.ok) {
        result.left = remote_leftover(channel, channel_usable, result.interrupted, remote_path,
                                      local_size, options.put_resume_hint);
    }
    return result;
}

transfer_result get_file(client& channel, const std::string& remote_path,
                         const std::string& local_path, const transfer_options& options) {
    transfer_result result;
    // A resume continues the partial copy an interrupted get kept, when
    // there is one; else it appends to local_path itself.
    const std::string replaced = replaced_file(local_path);
    const std::string kept = partial_path_beside(replaced, KEPT_SUFFIX);
    const bool continuing = options.resume && is_plain_file(kept);
    const std::string target = options.resume && !continuing ? local_path : replaced;
    struct stat before {};
    const bool existed = ::stat(target.c_str(), &before) == 0;
    const std::string untouched = local_path + (existed ? " is unchanged" : " was not created");
    int32_t fd = -1;
    rfs_stat_record remote_info{};
    try {
        if (options.remote_stat) {
            remote_info = *options.remote_stat;
        } else if (const value_reply<rfs_stat_record> info = channel.stat(remote_path); info.ok()) {
            remote_info = info.value;
        } else {
            result.failure = "stat of " + remote_path + " answered " + status_text(info.status);
        }
        if (result.failure.empty()) {
            result.failure = check_remote_regular(remote_path, remote_info);
        }
        if (result.failure.empty()) {
            fd = channel.open(remote_path, REMOTE_READ_ONLY, 0);
            if (fd < 0) {
                result.failure = "open of " + remote_path + " for reading failed (descriptor -1)";
            }
        }
    } catch (const protocol_error& error) {
        result.failure = error.what();
        result.interrupted = error.kind() == fault::interrupted;
    }
    if (!result.failure.empty()) {
        result.left = untouched;
        return result;
    }

    // Without resume the bytes go to a file of their own until they are all
    // there; with resume they are appended where the last run stopped: to
    // the kept partial copy, or to local_path.
    std::string partial = continuing ? kept : "";
    bool channel_usable = true;
    result = run_transfer(
        channel, fd, remote_path, result, channel_usable, [&](transfer_result& progress) {
            // The stat's size, below 2 GiB (checked above): the copy ends
            // there. An fsize of the open file would tell no more, as a
            // file that changes after the stat fails its reads anyway.
            const uint64_t remote_size = remote_info.size;
            progress.total = remote_size;
            uint64_t position = 0;
            int local_fd = -1;
            if (continuing) {
                // Never through a link (nor a FIFO's wait).
                local_fd =
                    ::open(kept.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (local_fd < 0) {
                    throw transfer_failed{local_error("cannot continue", kept)};
                }
            } else if (options.resume) {
                if (existed) {
                    position = static_cast<uint64_t>(before.st_size);
                    check_resume_position(position, remote_size, local_path, remote_path);
                    remote_seek(channel, fd, position, remote_path);
                }
                local_fd =
                    ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0644);
                if (local_fd < 0) {
                    throw transfer_failed{local_error("cannot create", local_path)};
                }
            } else {
                std::vector<char> name;
                const std::string pattern = partial_path_beside(target);
                name.assign(pattern.begin(), pattern.end());
                name.push_back(0);
                local_fd = mkostemp(name.data(), O_CLOEXEC);
                if (local_fd < 0) {
                    throw transfer_failed{local_error("cannot create a file beside", target)};
                }
                partial = name.data();
                if (options.partial_copy) {
                    options.partial_copy(partial);
                }
            }
            file_descriptor local(local_fd);
            if (continuing) {
                struct stat held {};
                if (fstat(local.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
                    throw transfer_failed{"cannot continue " + kept + ": no regular file"};
                }
                position = static_cast<uint64_t>(held.st_size);
                check_resume_position(position, remote_size, kept, remote_path);
                remote_seek(channel, fd, position, remote_path);
            }
            const std::string& written_path = partial.empty() ? local_path : partial;
            progress.start = position;
            report(options, position, remote_size, position);
            local_writer out(local.get(), written_path);
            try {
                for (bool at_end = false; !at_end;) {
                    check_interrupted(options);
                    value_reply<bytes> chunk = channel.read(fd, RFS_MAX_PACKET_DATA);
                    if (!chunk.ok()) {
                        throw transfer_failed{"read at offset " + std::to_string(position) +
                                              " of " + remote_path + " answered " +
                                              status_text(chunk.status)};
                    }
                    if (chunk.value.empty()) {
                        break;
                    }
                    // Never past the size the board reported: a board whose reads
                    // do not end (or a file that grew) must not fill the disk.
                    const uint64_t room = remote_size - position;
                    if (chunk.value.size() > room) {
                        out.append(chunk.value.data(), static_cast<size_t>(room));
                        position += room;
                        progress.transferred += room;
                        throw transfer_failed{remote_path + " sent more than the " +
                                              std::to_string(remote_size) +
                                              " bytes its size says: it grew, it has 4 GiB or more "
                                              "(the protocol carries a size's low 32 bits alone), "
                                              "or the board lies"};
                    }
                    out.append(chunk.value.data(), chunk.value.size());
                    position += chunk.value.size();
                    progress.transferred += chunk.value.size();
                    report(options, position, remote_size, progress.start);
                    // A short read that reaches the size is the end of the file:
                    // no read more to hear it. After a full one, the next read
                    // tells the end from a file that grew.
                    at_end = position == remote_size && chunk.value.size() < RFS_MAX_PACKET_DATA;
                }
                out.flush();
            } catch (...) {
                out.flush_quietly();
                throw;
            }
            if (position != remote_size) {
                throw transfer_failed{remote_path + " ended at byte " + std::to_string(position) +
                                      ", its size is " + std::to_string(remote_size)};
            }
            if (!partial.empty() &&
                (fchmod(local.get(), copy_mode(target)) != 0 || fsync(local.get()) != 0)) {
                throw transfer_failed{local_error("cannot write", partial)};
            }
            if (!local.close_checked()) {
                throw transfer_failed{local_error("cannot write", written_path)};
            }
        });
    // The copy replaces the target only after the close was answered too.
    if (result.ok && !partial.empty() && rename(partial.c_str(), target.c_str()) != 0) {
        result.failure = local_error("cannot rename the copy over", target);
        result.ok = false;
    }
    if (result.ok && !partial.empty() && !continuing) {
        unlink(kept.c_str()); // what an earlier interrupted get kept is stale now
    }
    // Ctrl-C keeps the partial copy for a resume; a failure removes it, as
    // its bytes may be no prefix of the file.
    bool kept_now = false;
    if (!result.ok && !partial.empty()) {
        kept_now = result.interrupted && (continuing || rename(partial.c_str(), kept.c_str()) == 0);
        if (!kept_now) {
            unlink(partial.c_str());
        }
    }
    if (!partial.empty() && !continuing && options.partial_copy) {
        options.partial_copy("");
    }
    if (!result.ok) {
        if (kept_now) {
            result.left =
                "the partial copy is kept as " + kept + " (get -a continues it); " + untouched;
        } else if (continuing) {
            result.left = "the partial copy " + kept + " is removed; " + untouched;
        } else if (!options.resume) {
            result.left = untouched;
        } else {
            struct stat now {};
            const uint64_t held =
                ::stat(local_path.c_str(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : 0;
            result.left = local_path + " holds " + std::to_string(held) + " of " +
                          std::to_string(result.total) + " bytes (get -a continues it)";
        }
    }
    return result;
}

} // namespace peer
