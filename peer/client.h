// SPDX-License-Identifier: MIT
// The client side of the protocol over a channel descriptor (the pty master
// of an emulated channel, or a board's own channel device): one request
// frame out, "OK" and one reply frame back, checked, with a time-out. The C++
// face of the C client (client/): each command is its rfs_ call, which builds
// the request and judges the reply; this class turns the result into C++
// types and exceptions, and gives RAII, the trace and the idle hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/rfs_client.h"
#include "peer/frame_codec.h"
#include "peer/reply_records.h"
#include "protocol/protocol.h"

namespace peer {

// The service answers within milliseconds; sync() before every path command
// is the slowest part. Short enough that the requests the service leaves
// unanswered are reported promptly.
constexpr std::chrono::milliseconds DEFAULT_REPLY_TIMEOUT{2000};

// A walk that is not continued within the service's idle limit is abandoned;
// a new walk started sooner would continue the old one instead. The margin
// covers the time between the service's clock reading and the reply.
constexpr std::chrono::milliseconds LIST_WALK_SETTLE{RFS_LIST_IDLE_MS + 100};

// How long a wait on the channel goes on once an interrupt came during it: a
// live service's reply mostly comes within it, so the exchange under way
// still ends whole (and a transfer stops cleanly before its next one), while
// a board that has gone quiet holds the caller no longer.
constexpr std::chrono::milliseconds INTERRUPT_GRACE{500};

// The most entries list() takes from one walk: a guard against a service that
// never ends one.
constexpr size_t LIST_WALK_LIMIT = 1u << 20;

struct status_reply {
    int8_t status = RFS_STATUS_FAILED;
    bool ok() const { return status == RFS_STATUS_OK; }
};
template <class T> struct value_reply : status_reply { T value{}; };

// How a bounded walk ended.
enum class walk_end : uint8_t {
    complete, // the service said it was the end
    failed,   // a step answered status -1
    stopped,  // the caller's stop() said so before a step
    too_many, // one more entry came than the caller takes
    lapsed,   // a step came too late after entries were handed on (walk with each)
};
struct walk_result {
    walk_end end = walk_end::failed;
    std::vector<list_entry> entries; // those that came, in order (none with each)
    size_t count = 0;                // how many came
};
// Takes each entry of a walk as it comes.
using entry_hook = std::function<void(const list_entry&)>;

enum class trace_direction { sent, received, discarded };
// Sees every frame written and the bytes of every exchange read back.
using trace_hook = std::function<void(trace_direction, const bytes&)>;

class client {
  public:
    // The descriptor stays the caller's; it is made non-blocking.
    explicit client(int channel_fd,
                    std::chrono::milliseconds reply_timeout = DEFAULT_REPLY_TIMEOUT);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void set_reply_timeout(std::chrono::milliseconds limit);
    std::chrono::milliseconds reply_timeout() const { return timeout_; }
    void set_trace(trace_hook hook) { trace_ = std::move(hook); }
    // Called before each request and every few milliseconds while a reply is
    // awaited. An emulated daemon's log must be read as it is printed (see
    // sandbox::daemon_session::stdout_text): once its pty fills, the daemon
    // blocks in printf before it replies.
    void set_idle_hook(std::function<void()> hook) { idle_ = std::move(hook); }
    // The count of interrupts (Ctrl-C) so far, asked when an exchange begins
    // and while the client waits on the channel (every few milliseconds, and
    // when a signal cuts a wait short). An exchange during which it grows and
    // whose reply has not come INTERRUPT_GRACE later ends with
    // protocol_error(fault::interrupted): the link is then out of step, as
    // after any exchange that failed once its request was out. Exchanges
    // begun after an interrupt (the caller closing up) wait as long as
    // always, until the next one.
    void set_interrupt_count(std::function<unsigned()> count) { interrupts_ = std::move(count); }

    // One exchange. fd is the whole 32-bit field as sent: a descriptor, or for
    // a path command a value whose low byte is the tag. The reply is checked
    // (frame, checksum, origin, cmd, fd echo) and returned; any fault throws
    // protocol_error. Bytes left on the channel from an earlier exchange are
    // discarded first.
    packet_fields request(uint8_t cmd, int32_t fd, const bytes& data);
    // A request the service is expected to acknowledge and leave unanswered:
    // returns after "OK" and a quiet reply time-out; a reply throws.
    void request_unanswered(uint8_t cmd, int32_t fd, const bytes& data);

    // The next tag for a path command: runs through all 256 byte values, so
    // the sign extension of the echo is exercised as a matter of course.
    int32_t next_tag();
    void set_next_tag(uint8_t tag);

    // The commands. A reply whose data the C client refuses, and any fault of
    // the exchange, throws protocol_error; a request that does not fit a
    // packet throws std::invalid_argument.
    //
    // Descriptor commands.
    int32_t open(const std::string& path, uint32_t flags, uint32_t mode); // descriptor or -1
    value_reply<bytes> read(int32_t fd, uint32_t count);
    value_reply<int32_t> write(int32_t fd, const uint8_t* data, size_t count);
    value_reply<int32_t> write(int32_t fd, const bytes& data) {
        return write(fd, data.data(), data.size());
    }
    value_reply<int32_t> lseek(int32_t fd, int32_t offset, int32_t whence);
    value_reply<int32_t> fsize(int32_t fd);
    status_reply ftrunc(int32_t fd, int32_t length); // (its value is always 0)
    status_reply flush(int32_t fd);
    status_reply close(int32_t fd);

    // Path commands. A path holding a NUL byte throws std::invalid_argument
    // (the C client's paths end at their NUL); request() sends any bytes.
    value_reply<int32_t> path_fsize(const std::string& path);
    value_reply<rfs_statfs_record> statfs(const std::string& path);
    value_reply<rfs_stat_record> stat(const std::string& path);
    status_reply remove(const std::string& path);
    status_reply move(const std::string& source, const std::string& destination);
    value_reply<list_entry> list_next(const std::string& dir);
    status_reply find(const std::string& path);
    value_reply<std::string> chdir(const std::string& path);
    status_reply mkdir(const std::string& path);

    // A whole walk of dir with list_next, after letting any unfinished walk
    // lapse. Status -1 when any step failed (value holds what came before).
    value_reply<std::vector<list_entry>> list(const std::string& dir);
    // The same walk, ended after at most `most` entries or when stop(),
    // asked before each step, returns true. A service that never ends a
    // walk cannot hold the caller longer than it allows.
    walk_result walk(const std::string& dir, size_t most, const std::function<bool()>& stop = {});
    // The same walk, each entry handed to `each` as it comes and none kept,
    // so memory stays flat with the directory's size. A step that comes too
    // late starts the walk again only while nothing was handed on; later it
    // ends the walk as lapsed, as a new walk would repeat what was given.
    walk_result walk(const std::string& dir, size_t most, const std::function<bool()>& stop,
                     const entry_hook& each);

    // Raw access for diagnostics: one write of any bytes, and every byte that
    // arrives until the channel has been quiet for `quiet` (at most `limit`).
    void write_raw(const bytes& data);
    bytes read_raw(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    // Drops whatever is waiting on the channel; returns the count.
    size_t discard_pending();

  private:
    packet_fields exchange(uint8_t cmd, int32_t fd, const bytes& data, bool reply_expected);
    // The status of a command's answer (RFS_OK or RFS_FAILED); any other
    // result of the C client's call throws (refuse).
    int8_t status_of(int result, uint8_t cmd,
                     const std::function<std::string(const packet_fields&, int)>& words);
    // Throws for a call's result that is no status: protocol_error with the
    // words for reply data the C client refused (words(reply, result)), or
    // as fail() says.
    [[noreturn]] void refuse(int result, uint8_t cmd,
                             const std::function<std::string(const packet_fields&, int)>& words);
    // Throws for an exchange that failed (the exchange in the context).
    [[noreturn]] void fail(int result, uint8_t cmd);
    // Runs one call of the C client as an exchange of this client: the idle
    // hook, stale bytes dropped, the trace of what came back.
    template <class core_call> int run_core(core_call call);

    // The C client's transport on fd_. They never throw: a failure is kept
    // and thrown once the C client has returned.
    static int32_t write_channel(void* self, const uint8_t* bytes, size_t count);
    static int32_t read_channel(void* self, uint8_t* buffer, size_t room, uint32_t timeout_ms);
    static uint32_t clock_ms(void* self);
    // The exchange (or raw wait) begins: interrupts from now on count.
    void note_interrupts();
    // Whether an interrupt came during this exchange INTERRUPT_GRACE ago or
    // more; the first one seen starts the grace.
    bool interrupt_due();
    // Sleeps for `span`, or throws protocol_error(fault::interrupted) as soon
    // as an interrupt comes.
    void interruptible_sleep(std::chrono::milliseconds span);

    int fd_;
    std::chrono::milliseconds timeout_;
    trace_hook trace_;
    std::function<void()> idle_;
    std::function<unsigned()> interrupts_;
    unsigned interrupts_before_ = 0; // the count when the exchange began
    // When an interrupt of this exchange was first seen.
    std::optional<std::chrono::steady_clock::time_point> interrupt_seen_;
    std::unique_ptr<rfs_client> core_;
    // The exchange in progress, as the transport saw it.
    bool frame_written_ = false;
    bool hung_up_ = false;
    bytes exchange_bytes_;
    std::string channel_error_;
    std::exception_ptr hook_error_;
};

} // namespace peer
