// SPDX-License-Identifier: MIT
// The peer library against fixed byte vectors of the protocol's worked
// examples. The service side here is a scripted fake on a socket pair, and
// frames are summed by this file's own code, so a mistake shared by the
// daemon and the library cannot hide.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "peer/client.h"
#include "peer/describe.h"
#include "peer/frame_codec.h"
#include "peer/hex.h"
#include "peer/protocol_error.h"
#include "peer/transfer.h"
#include "protocol/records.h"

namespace {

using peer::bytes;
using peer::fault;
using namespace std::chrono_literals;

// The two bytes "OK" that the service sends ahead of its reply frame.
bytes ok_ack() {
    return {0x4F, 0x4B};
}

// A frame around packet bytes, summed here and not by the library.
bytes frame_around(const bytes& packet) {
    // Sized once and filled in place: GCC 12 takes an insert at the end of
    // a vector it can size for a write past its bounds (-Warray-bounds).
    const size_t size = packet.size();
    // Four bytes of header, the packet, then checksum and end marker: a packet of 8 bytes makes a
    // frame of 14.
    bytes frame(4 + size + 2);
    frame[0] = 0xF5;
    // The length goes high byte first, unlike the numbers inside the packet, which are
    // little-endian. It counts the packet alone, without markers and checksum.
    frame[1] = static_cast<uint8_t>(size >> 8);
    frame[2] = static_cast<uint8_t>(size & 0xFF);
    frame[3] = 0xF5;
    std::copy(packet.begin(), packet.end(), frame.begin() + 4);
    frame[4 + size] =
        static_cast<uint8_t>(std::accumulate(packet.begin(), packet.end(), 0u) & 0xFF);
    frame[5 + size] = 0xF6;
    return frame;
}

// Takes the left side by value, so constants such as FIND_REPLY_FRAME stay unchanged and several
// pieces can be chained in one expression.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The service end of a socket pair, answering each whole request frame with
// what the responder returns, written in pieces of `piece` bytes (0: whole).
class fake_service {
  public:
    using responder = std::function<bytes(const bytes& packet)>;

    explicit fake_service(responder answer, size_t piece = 0)
        : answer_(std::move(answer)), piece_(piece) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair failed";
        }
        client_end_ = pair[0];
        service_end_ = pair[1];
        // Started last, because run() uses service_end_ as soon as the thread exists.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the thread polls service_end_ until it is joined, so the descriptors are
    // closed after that. An idle thread notices stop_ within one poll of 10 ms.
    ~fake_service() {
        stop_ = true;
        thread_.join();
        close(client_end_);
        close(service_end_);
    }
    // The object owns two descriptors and a thread that holds its this pointer, so a copy would
    // close the descriptors twice and leave the thread tied to the original.
    fake_service(const fake_service&) = delete;
    fake_service& operator=(const fake_service&) = delete;

    // The descriptor stays owned by this object and is closed in its destructor, so a client built
    // on it must not be used beyond the service's life.
    int channel() const { return client_end_; }
    // Returns a copy made under the lock, since the service thread may append while the test looks
    // at the result.
    std::vector<bytes> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Every request arrived as a single write, framed as this file frames it.
    bool frames_were_exact() const { return frames_exact_; }

  private:
    void run() {
        bytes pending;
        uint8_t chunk[4096];
        while (!stop_) {
            pollfd wait{service_end_, POLLIN, 0};
            // The short time-out makes the loop look at stop_ again even when no request arrives.
            if (poll(&wait, 1, 10) <= 0) {
                continue;
            }
            const ssize_t got = read(service_end_, chunk, sizeof chunk);
            // End of stream or a read error ends the thread; the destructor can still join it.
            if (got <= 0) {
                return;
            }
            pending.insert(pending.end(), chunk, chunk + got);
            while (pending.size() >= 4) {
                const size_t length = static_cast<size_t>(pending[1]) << 8 | pending[2];
                // Header, checksum and end marker add six bytes to the stated length, so the find
                // request with length 9 is complete at 15 bytes. An incomplete frame stays in
                // pending until more arrives, and the loop takes out several frames if they came
                // together.
                if (pending.size() < length + 6) {
                    break;
                }
                const bytes frame(pending.begin(), pending.begin() + static_cast<long>(length + 6));
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(length + 6));
                const bytes packet(frame.begin() + 4, frame.end() - 2);
                // Framing the packet again and comparing the whole covers both start markers, the
                // checksum and the end marker at once.
                if (frame != frame_around(packet)) {
                    frames_exact_ = false;
                }
                {
                    // The lock covers just the append, so a responder that sleeps does not hold up
                    // requests(). Recording comes before answering, so a test whose call has
                    // returned finds its request in the list.
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(packet);
                }
                send(answer_(packet));
            }
        }
    }
    // An answer without bytes sends nothing: the step is then 0 when piece_ is 0, but the loop's
    // condition is false from the start, so it can't spin.
    void send(const bytes& out) {
        const size_t step = piece_ == 0 ? out.size() : piece_;
        for (size_t at = 0; at < out.size(); at += step) {
            const size_t n = std::min(step, out.size() - at);
            if (write(service_end_, out.data() + at, n) != static_cast<ssize_t>(n)) {
                return;
            }
            if (piece_ != 0) {
                // The pause makes it likely that the client sees the pieces in separate reads and
                // not merged into one.
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    responder answer_;
    size_t piece_;
    int client_end_ = -1;
    int service_end_ = -1;
    // The two flags cross between the test's thread and the service thread without the mutex,
    // hence atomic; requests_ needs the lock.
    std::atomic<bool> stop_{false};
    std::atomic<bool> frames_exact_{true};
    std::mutex mutex_;
    std::vector<bytes> requests_;
    std::thread thread_;
};

// Answers every request with the same bytes.
fake_service::responder always(bytes answer) {
    // The bytes are captured by value, because the responder is called long after the argument is
    // gone.
    return [answer](const bytes&) { return answer; };
}

// The exchange of the find example: tag 3, path "x", a missing file.
const bytes FIND_REQUEST_FRAME = {0xF5, 0x00, 0x09, 0xF5, 0x01, 0x10, 0x11, 0x00,
                                  0x03, 0x00, 0x00, 0x00, 0x78, 0x9D, 0xF6};
// Status FF is -1 as a signed byte. The checksum adds 01 + 11 + 11 + FF + 03 = 0x125, of which the
// low byte 0x25 is sent.
const bytes FIND_REPLY_FRAME = {0xF5, 0x00, 0x08, 0xF5, 0x01, 0x11, 0x11,
                                0xFF, 0x03, 0x00, 0x00, 0x00, 0x25, 0xF6};

TEST(PeerWire, ChecksumExampleAndFindExchangeFrames) {
    // 01 00 0D 00 05 00 00 00 sums to 0x13.
    const bytes stat_packet = {0x01, 0x00, 0x0D, 0x00, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(peer::wrap_frame(stat_packet), (bytes{0xF5, 0x00, 0x08, 0xF5, 0x01, 0x00, 0x0D, 0x00,
                                                    0x05, 0x00, 0x00, 0x00, 0x13, 0xF6}));

    fake_service service(always(ok_ack() + FIND_REPLY_FRAME));
    peer::client client(service.channel());
    // Fixes the tag so that the request matches the byte vector; otherwise the library would pick
    // its own.
    client.set_next_tag(3);
    const peer::status_reply found = client.find("x");
    EXPECT_EQ(found.status, -1);
    ASSERT_EQ(service.requests().size(), 1u);
    // The service recorded the bare packet, so it is framed again for the comparison. Together
    // with the check below, this pins every byte that went over the channel.
    EXPECT_EQ(frame_around(service.requests()[0]), FIND_REQUEST_FRAME);
    EXPECT_TRUE(service.frames_were_exact());
}

// The open, close, read, lseek and flush examples: the request packet the
// library sends, and what it makes of the example replies.
struct example_case {
    const char* name;
    // Makes the call and holds its own expectations, as the calls return different types.
    std::function<void(peer::client&)> call_and_check;
    bytes request_packet;
    bytes reply_packet;
};

TEST(PeerWire, DescriptorAndOpenExamples) {
    // An open request carries the path, a comma, four bytes of flags, a comma and four bytes of
    // mode. The fd field holds the tag for open, and the descriptor itself for close, read, lseek
    // and flush.
    const example_case cases[] = {
        {"open a, descriptor 7",
         [](peer::client& c) {
             c.set_next_tag(5);
             // The status byte of an open reply is FF here as well, although the open succeeded.
             // The result is in the four data bytes: 07 00 00 00 is descriptor 7.
             EXPECT_EQ(c.open("a", 0, 0), 7);
         },
         {0x01, 0x10, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x61, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x2C,
          0x00, 0x00, 0x00, 0x00},
         {0x01, 0x11, 0x0A, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}},
        {"open a, failed",
         [](peer::client& c) {
             c.set_next_tag(5);
             // Same status byte as in the successful case; FF FF FF FF read as a signed value is
             // the -1 that reports the failure.
             EXPECT_EQ(c.open("a", 0, 0), -1);
         },
         {0x01, 0x10, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x61, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x2C,
          0x00, 0x00, 0x00, 0x00},
         {0x01, 0x11, 0x0A, 0xFF, 0x05, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"close 7",
         [](peer::client& c) { EXPECT_EQ(c.close(7).status, 0); },
         {0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00},
         {0x01, 0x01, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00}},
        {"close 7, failed",
         [](peer::client& c) { EXPECT_EQ(c.close(7).status, -1); },
         {0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00},
         {0x01, 0x01, 0x01, 0xFF, 0x07, 0x00, 0x00, 0x00}},
        {"read 16 from 7",
         [](peer::client& c) {
             // Five bytes for a request of sixteen is an ordinary short read with status 0. The
             // count isn't sent as a field of its own but follows from the length of the packet.
             const auto got = c.read(7, 16);
             EXPECT_EQ(got.status, 0);
             EXPECT_EQ(std::string(got.value.begin(), got.value.end()), "hello");
         },
         {0x01, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00},
         {0x01, 0x01, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x68, 0x65, 0x6C, 0x6C, 0x6F}},
        {"lseek 7 to 100 from SEEK_SET",
         [](peer::client& c) {
             // The request holds the offset and then the whence, four bytes each; 64 00 00 00 is
             // 100. The reply's value is the new position, separate from the status.
             const auto moved = c.lseek(7, 100, SEEK_SET);
             EXPECT_EQ(moved.status, 0);
             EXPECT_EQ(moved.value, 100);
         },
         {0x01, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00},
         {0x01, 0x01, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00}},
        {"flush 7",
         [](peer::client& c) { EXPECT_TRUE(c.flush(7).ok()); },
         {0x01, 0x00, 0x07, 0x00, 0x07, 0x00, 0x00, 0x00},
         {0x01, 0x01, 0x07, 0x00, 0x07, 0x00, 0x00, 0x00}},
    };
    for (const example_case& example : cases) {
        SCOPED_TRACE(example.name);
        // A new service for each row, so the count of one request below isn't disturbed by earlier
        // rows.
        fake_service service(always(ok_ack() + frame_around(example.reply_packet)));
        peer::client client(service.channel());
        example.call_and_check(client);
        ASSERT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests()[0], example.request_packet);
        EXPECT_TRUE(service.frames_were_exact());
    }
}

// A path command's tag comes back sign-extended; only the low byte of the
// request's fd field is the tag.
TEST(PeerWire, TagEchoIsSignExtended) {
    struct tag_case {
        int32_t request_fd;
        bytes reply_fd;
        bool accepted;
    };
    const tag_case cases[] = {
        {0x05, {0x05, 0x00, 0x00, 0x00}, true},
        {0x80, {0x80, 0xFF, 0xFF, 0xFF}, true},
        {0xFF, {0xFF, 0xFF, 0xFF, 0xFF}, true},
        {511, {0xFF, 0xFF, 0xFF, 0xFF}, true},        // field FF 01 00 00: tag -1
        {0x12345607, {0x07, 0x00, 0x00, 0x00}, true}, // upper bytes play no part
        {0x80, {0x80, 0x00, 0x00, 0x00}, false},      // not sign-extended
        {0xFF, {0xFF, 0x00, 0x00, 0x00}, false},
        {0x05, {0x06, 0x00, 0x00, 0x00}, false},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE("request fd " + std::to_string(c.request_fd));
        // Kind, origin, command 0x11 and status 0 are right in every row, so the fd echo alone
        // decides whether the reply is accepted.
        const bytes reply = bytes{0x01, 0x11, 0x11, 0x00} + c.reply_fd;
        fake_service service(always(ok_ack() + frame_around(reply)));
        peer::client client(service.channel(), 300ms);
        if (c.accepted) {
            EXPECT_EQ(client.request(RFS_CMD_FIND, c.request_fd, {0x78}).status, 0);
        } else {
            // Written out instead of EXPECT_THROW because the kind is checked too: a wrong echo
            // has to be a mismatch, not malformed bytes or a time-out.
            try {
                client.request(RFS_CMD_FIND, c.request_fd, {0x78});
                ADD_FAILURE() << "a reply with the wrong fd echo was accepted";
            } catch (const peer::protocol_error& error) {
                EXPECT_EQ(error.kind(), fault::mismatch);
            }
        }
    }
    // The library's own tags run through every byte value, negative ones included.
    fake_service service([](const bytes& packet) {
        // The cast to a signed byte is what extends the sign: 0x80 becomes -128 and is stored as
        // 80 FF FF FF.
        const auto tag = static_cast<int8_t>(packet[4]);
        bytes reply = {0x01, 0x11, 0x11, 0x00, 0, 0, 0, 0};
        rfs_store_le32_signed(&reply[4], tag);
        return ok_ack() + frame_around(reply);
    });
    peer::client client(service.channel());
    // 256 calls in a row take the tag once round all values of a byte, so a wrong sign at any of
    // them fails a find.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(client.find("x").ok());
    }
}

// "OK" and the reply frame may arrive in any pieces: every split point of
// the find exchange, and byte-by-byte delivery through the client.
TEST(PeerWire, ReplyArrivesMergedOrSplit) {
    const bytes stream = ok_ack() + FIND_REPLY_FRAME;
    // The stream has 16 bytes, so there are 17 split points. Both ends count: at 0 the first feed
    // gets nothing, at 16 the second one does.
    for (size_t split = 0; split <= stream.size(); ++split) {
        peer::reply_reader reader;
        const bool first = reader.feed(stream.data(), split);
        // feed returns true once the reply is complete, so the first piece may do so only if it
        // holds everything. An empty feed after that still returns true.
        EXPECT_EQ(first, split == stream.size());
        EXPECT_TRUE(reader.feed(stream.data() + split, stream.size() - split)) << split;
        EXPECT_EQ(reader.reply().status, -1);
        EXPECT_EQ(reader.reply().fd, 3);
    }
    // Pieces of one byte: "OK", the header and the packet each reach the client broken up.
    fake_service service(always(stream), 1);
    peer::client client(service.channel());
    client.set_next_tag(3);
    EXPECT_EQ(client.find("x").status, -1);
}

struct fault_case {
    const char* name;
    bytes answer; // to a find with tag 3
    fault expected;
};

// Four kinds of fault are told apart: no "OK" in time, "OK" without a whole reply, bytes that
// don't form a proper reply, and a well-formed reply that doesn't belong to the request.
TEST(PeerWire, MalformedAndMissingRepliesAreFaults) {
    const bytes reply_ok = {0x01, 0x11, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00};
    bytes bad_end = ok_ack() + FIND_REPLY_FRAME;
    // Only the last byte changes; the checksum is still right, so the end marker alone is at
    // fault.
    bad_end.back() = 0xF7;
    bytes bad_sum = ok_ack() + FIND_REPLY_FRAME;
    // The checksum is the last byte but one: 25 becomes 26 while the packet and the end marker
    // stay intact.
    bad_sum[bad_sum.size() - 2] = static_cast<uint8_t>(bad_sum[bad_sum.size() - 2] + 1);
    const fault_case cases[] = {
        {"nothing at all", {}, fault::no_ack},
        {"half an acknowledgement", {0x4F}, fault::no_ack},
        {"acknowledged, no reply", ok_ack(), fault::no_reply},
        {"acknowledged, half a frame",
         ok_ack() + bytes(FIND_REPLY_FRAME.begin(), FIND_REPLY_FRAME.begin() + 7), fault::no_reply},
        {"stray byte before OK", bytes{0x00} + ok_ack() + FIND_REPLY_FRAME, fault::malformed},
        {"reply without OK", FIND_REPLY_FRAME, fault::malformed},
        {"stray byte after the frame", ok_ack() + FIND_REPLY_FRAME + bytes{0x4F}, fault::malformed},
        {"end marker F7", bad_end, fault::malformed},
        {"checksum off by one", bad_sum, fault::malformed},
        {"second marker missing",
         ok_ack() +
             bytes{0xF5, 0x00, 0x08, 0xF4, 0x01, 0x11, 0x11, 0xFF, 0x03, 0, 0, 0, 0x25, 0xF6},
         fault::malformed},
        {"packet shorter than a header",
         ok_ack() + frame_around({0x01, 0x11, 0x11, 0x00, 0x03, 0x00, 0x00}), fault::malformed},
        {"descriptor origin on a path command",
         ok_ack() + frame_around({0x01, 0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00}),
         fault::mismatch},
        {"other command echoed",
         ok_ack() + frame_around({0x01, 0x11, 0x0D, 0x00, 0x03, 0x00, 0x00, 0x00}),
         fault::mismatch},
        {"kind 2", ok_ack() + frame_around({0x02, 0x11, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00}),
         fault::mismatch},
        {"status 1", ok_ack() + frame_around({0x01, 0x11, 0x11, 0x01, 0x03, 0x00, 0x00, 0x00}),
         fault::mismatch},
        {"find reply with data", ok_ack() + frame_around(reply_ok + bytes{0x00}), fault::malformed},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_service service(always(c.answer));
        // The rows with missing bytes are decided by this time-out, so it is kept short.
        peer::client client(service.channel(), 150ms);
        // The well-formed answers in the table echo tag 3, so none of them is refused for its tag
        // before the intended fault is seen.
        client.set_next_tag(3);
        try {
            client.find("x");
            ADD_FAILURE() << "accepted";
        } catch (const peer::protocol_error& error) {
            EXPECT_EQ(error.kind(), c.expected) << error.what();
        }
    }
}

// Replies whose data are not what their command answers: the C client
// refuses them, and the words say what came. Descriptor 1 and tag 1.
TEST(PeerWire, TypedCallsCheckTheirReplyData) {
    // Builds a reply whose header and checksum fit the command, so that the data or the status
    // given here is the one thing wrong with it.
    const auto answer_with = [](uint8_t cmd, int8_t status, const bytes& data) {
        bytes reply = {
            0x01, rfs_reply_origin(cmd), cmd, static_cast<uint8_t>(status), 0x01, 0x00, 0x00, 0x00};
        return ok_ack() + frame_around(reply + data);
    };
    // The string does end in a NUL, so its length of 131 is the only reason to refuse it.
    bytes long_directory(RFS_CHDIR_REPLY_MAX + 1, 'd');
    long_directory.back() = 0;
    // The name is empty as in the end record, but one byte of the size is set. A walk must not
    // take this for its end, or it would stop early without an error.
    bytes nameless_entry(RFS_LIST_ENTRY_SIZE, 0);
    nameless_entry[RFS_LIST_ENTRY_FILE_SIZE] = 1;
    // Expected at the end of the messages for read, lseek and flush, the calls here that act on an
    // open descriptor.
    const std::string unknown_position = " (the file's position is unknown)";
    const struct {
        const char* name;
        bytes answer;
        std::function<void(peer::client&)> call;
        fault kind;
        std::string words; // the whole message
    } cases[] = {
        {"stat record of 43 bytes", answer_with(RFS_CMD_STAT, 0, bytes(43)),
         [](peer::client& c) { c.stat("x"); }, fault::malformed,
         "stat reply carries 43 data bytes, expected 44"},
        {"statfs record of 65 bytes", answer_with(RFS_CMD_STATFS, 0, bytes(65)),
         [](peer::client& c) { c.statfs("x"); }, fault::malformed,
         "statfs reply carries 65 data bytes, expected 64"},
        {"list entry of 135 bytes", answer_with(RFS_CMD_LIST, 0, bytes(135)),
         [](peer::client& c) { c.list_next("x"); }, fault::malformed,
         "list reply carries 135 data bytes, expected 136"},
        {"list entry of 135 bytes in a walk", answer_with(RFS_CMD_LIST, 0, bytes(135)),
         [](peer::client& c) { c.list("x"); }, fault::malformed,
         "list reply carries 135 data bytes, expected 136"},
        {"list entry with an empty name that is no end",
         answer_with(RFS_CMD_LIST, 0, nameless_entry), [](peer::client& c) { c.list("x"); },
         fault::malformed, "list reply has an empty name but is not the all-zero end record"},
        {"path fsize of 3 bytes", answer_with(RFS_CMD_PATH_FSIZE, 0, bytes(3)),
         [](peer::client& c) { c.path_fsize("x"); }, fault::malformed,
         "path_fsize reply carries 3 data bytes, expected 4"},
        {"find with data", answer_with(RFS_CMD_FIND, -1, bytes(1)),
         [](peer::client& c) { c.find("x"); }, fault::malformed,
         "find reply carries 1 data bytes, expected none"},
        {"chdir string without NUL", answer_with(RFS_CMD_CHDIR, 0, {'/', '/'}),
         [](peer::client& c) { c.chdir("/"); }, fault::malformed,
         "chdir reply is not a NUL-terminated string of at most 130 bytes (2 data bytes)"},
        {"chdir string longer than any working directory",
         answer_with(RFS_CMD_CHDIR, 0, long_directory), [](peer::client& c) { c.chdir("/"); },
         fault::malformed,
         "chdir reply is not a NUL-terminated string of at most 130 bytes (131 data bytes)"},
        {"open answered with status 0", answer_with(RFS_CMD_OPEN, 0, {7, 0, 0, 0}),
         [](peer::client& c) { c.open("x", 0, 0); }, fault::mismatch,
         "open reply: status 0, the service always answers open with -1"},
        {"open answered with descriptor -2",
         answer_with(RFS_CMD_OPEN, -1, {0xFE, 0xFF, 0xFF, 0xFF}),
         [](peer::client& c) { c.open("x", 0, 0); }, fault::malformed,
         "open reply: descriptor -2, neither a descriptor nor -1"},
        {"open value of 5 bytes", answer_with(RFS_CMD_OPEN, -1, bytes(5)),
         [](peer::client& c) { c.open("x", 0, 0); }, fault::malformed,
         "open reply carries 5 data bytes, expected 4"},
        {"read of 4 answered with 5 bytes", answer_with(RFS_CMD_READ, 0, bytes(5)),
         [](peer::client& c) { c.read(1, 4); }, fault::malformed,
         "read reply carries 5 bytes, more than the 4 it may" + unknown_position},
        {"failed read with data", answer_with(RFS_CMD_READ, -1, bytes(1)),
         [](peer::client& c) { c.read(1, 4); }, fault::malformed,
         "read reply carries 1 bytes, more than the 0 it may" + unknown_position},
        {"lseek value of 8 bytes", answer_with(RFS_CMD_LSEEK, 0, bytes(8)),
         [](peer::client& c) { c.lseek(1, 0, SEEK_SET); }, fault::malformed,
         "lseek reply carries 8 data bytes, expected 4" + unknown_position},
        {"flush with data", answer_with(RFS_CMD_FLUSH, 0, bytes(1)),
         [](peer::client& c) { c.flush(1); }, fault::malformed,
         "flush reply carries 1 data bytes, expected none" + unknown_position},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_service service(always(c.answer));
        peer::client client(service.channel(), 300ms);
        // Tag 1 equals the descriptor 1 used by the other calls, so the single header made by
        // answer_with fits both sorts of command.
        client.set_next_tag(1);
        try {
            c.call(client);
            ADD_FAILURE() << "accepted";
        } catch (const peer::protocol_error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            // The whole text is compared, so a change to the library's wording has to be made here
            // as well.
            EXPECT_EQ(error.what(), c.words);
        }
    }
}

// A walk step's reply is checked against the tag that step sent.
TEST(PeerWire, AWalkStepWithAnotherTagIsAMismatch) {
    // The record is all zero, which would be a proper end of the walk. The tag 6 is therefore the
    // one thing that can make the call fail.
    fake_service service(always(
        ok_ack() + frame_around(bytes{0x01, 0x11, RFS_CMD_LIST, 0x00, 0x06, 0x00, 0x00, 0x00} +
                                bytes(RFS_LIST_ENTRY_SIZE, 0))));
    peer::client client(service.channel(), 300ms);
    client.set_next_tag(1);
    try {
        client.list("x");
        ADD_FAILURE() << "accepted";
    } catch (const peer::protocol_error& error) {
        EXPECT_EQ(error.kind(), fault::mismatch);
        EXPECT_STREQ(error.what(), "list reply: fd is 6, expected 1");
    }
}

// A std::string path with a NUL in it is refused before anything is sent:
// the C client's path would end at the NUL. request() sends any bytes.
TEST(PeerWire, APathWithANulByteIsRefusedUnsent) {
    fake_service service(always(ok_ack() + FIND_REPLY_FRAME));
    peer::client client(service.channel(), 300ms);
    // The explicit length is needed: built from the literal alone, the string would stop at the
    // NUL and hold just "a".
    const std::string with_nul("a\0b", 3);
    EXPECT_THROW(client.find(with_nul), std::invalid_argument);
    // The NUL is in the second path here, so both arguments of a move have to be checked.
    EXPECT_THROW(client.move("a", with_nul), std::invalid_argument);
    EXPECT_THROW(client.open(with_nul, 0, 0), std::invalid_argument);
    EXPECT_THROW(client.list(with_nul), std::invalid_argument);
    EXPECT_TRUE(service.requests().empty());
}

// The service's unanswered requests: "OK" and silence is what is expected,
// a reply is a fault.
TEST(PeerWire, RequestUnanswered) {
    {
        // Success here means waiting out the full 100 ms, since silence can't be told from a late
        // reply any earlier.
        fake_service service(always(ok_ack()));
        peer::client client(service.channel(), 100ms);
        EXPECT_NO_THROW(client.request_unanswered(RFS_CMD_STAT, 1, {}));
    }
    {
        fake_service service(always(ok_ack() + FIND_REPLY_FRAME));
        peer::client client(service.channel(), 100ms);
        EXPECT_THROW(client.request_unanswered(RFS_CMD_FIND, 3, {0x78}), peer::protocol_error);
    }
    {
        // Silence counts as expected only after the "OK"; without the acknowledgement the same
        // call fails.
        fake_service service(always({}));
        peer::client client(service.channel(), 100ms);
        EXPECT_THROW(client.request_unanswered(RFS_CMD_STAT, 1, {}), peer::protocol_error);
    }
}

// Answers every path command with its own cmd and tag, status and data.
fake_service::responder path_answer(int8_t status, const bytes& data) {
    // Copies the command from the request and sign-extends its tag, so the reply fits whichever
    // path command is sent and tests needn't fix the tag.
    return [status, data](const bytes& request) {
        bytes reply = {0x01, 0x11, request[2], static_cast<uint8_t>(status), 0, 0, 0, 0};
        rfs_store_le32_signed(&reply[4], static_cast<int8_t>(request[4]));
        return ok_ack() + frame_around(reply + data);
    };
}

// An interrupt during a wait the service leaves unanswered ends it half a
// second later, whatever the time-out; a reply that comes within that is
// still taken whole, and without an interrupt the time-out holds.
TEST(PeerWire, AnInterruptEndsOnlyAWaitTheServiceLeavesUnanswered) {
    // Turns the outcome into a word that can be compared. Only protocol_error is caught; another
    // exception passes through and fails the test.
    const auto kind_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const peer::protocol_error& error) {
            return std::string(peer::fault_name(error.kind()));
        }
        return std::string("no fault");
    };
    {
        fake_service silent(always({}));
        // With 30 seconds allowed, a client that ignored the interrupt would end with another
        // fault, after a long wait.
        peer::client client(silent.channel(), 30s);
        // A count that grows each time it is asked: an interrupt in every wait.
        client.set_interrupt_count([n = 0u]() mutable { return n++; });
        EXPECT_EQ(kind_of([&] { client.find("x"); }), "interrupted");
        // The link is out of step: the next request's fence is ended so too.
        EXPECT_EQ(kind_of([&] { client.find("x"); }), "interrupted");
    }
    {
        // The reply comes after 100 ms, inside the half second that an interrupted wait is still
        // given.
        fake_service late([](const bytes& request) {
            std::this_thread::sleep_for(100ms);
            return path_answer(RFS_STATUS_FAILED, {})(request);
        });
        peer::client client(late.channel(), 30s);
        client.set_interrupt_count([n = 0u]() mutable { return n++; });
        // RFS_STATUS_FAILED is the answer the service gave and not a fault, which shows that the
        // reply was read although the count had risen.
        EXPECT_EQ(client.find("x").status, RFS_STATUS_FAILED);
    }
    {
        fake_service silent(always({}));
        peer::client client(silent.channel(), 100ms);
        // Interrupts that came before the exchange began do not cut it.
        client.set_interrupt_count([] { return 7u; });
        // The count stays at 7 throughout. It is a rise during the wait that matters, so the 100
        // ms time-out ends this exchange with its usual fault.
        EXPECT_EQ(kind_of([&] { client.find("x"); }), "no acknowledgement");
    }
}

// The records as the client hands them over, in protocol/'s layouts.
TEST(PeerRecords, StatStatfsAndListEntriesComeDecoded) {
    // Fields hold different values, so reading one at another's offset is noticed. The size has
    // its top bit set and would turn negative if it were decoded as signed.
    const bytes stat_bytes = {
        0x02, 0x01,             // dev 0x0102
        0x00, 0x00,             // zero
        0x06, 0x05, 0x04, 0x03, // ino
        0xA4, 0x81,             // mode 0100644
        0x2C,                   // nlink 44
        0x00,                   // zero
        0x10, 0x00, 0x00, 0x80, // size 0x80000010
        0x00, 0x10, 0x00, 0x00, // blksize 4096
        0x08, 0x00, 0x00, 0x00, // blocks 8
        0x01, 0x00, 0x00, 0x60, // atime
        0x02, 0x00, 0x00, 0x60, // mtime
        0x03, 0x00, 0x00, 0x60, // ctime
        0x01, 0x03, 0x00, 0x00, // rdev 0x301
        0xE8, 0x03,             // uid 1000
        0xE9, 0x03,             // gid 1001
    };
    fake_service stat_service(path_answer(0, stat_bytes));
    // The client is a temporary that is gone after this statement; the reply holds the decoded
    // record by value and stays usable.
    const peer::value_reply<peer::rfs_stat_record> stat_reply =
        peer::client(stat_service.channel()).stat("x");
    EXPECT_TRUE(stat_reply.ok());
    const peer::rfs_stat_record& st = stat_reply.value;
    EXPECT_EQ(st.dev, 0x0102);
    EXPECT_EQ(st.ino, 0x03040506u);
    EXPECT_EQ(st.mode, 0100644);
    EXPECT_EQ(st.nlink, 44);
    EXPECT_EQ(st.size, 0x80000010u);
    EXPECT_EQ(st.blksize, 4096u);
    EXPECT_EQ(st.blocks, 8u);
    EXPECT_EQ(st.atime, 0x60000001u);
    EXPECT_EQ(st.mtime, 0x60000002u);
    EXPECT_EQ(st.ctime, 0x60000003u);
    EXPECT_EQ(st.rdev, 0x301u);
    EXPECT_EQ(st.uid, 1000);
    EXPECT_EQ(st.gid, 1001);

    // Eight fields of eight bytes make the 64-byte record. The low byte tells the fields apart,
    // and the top byte is lost if a value passes through 32 bits.
    bytes statfs_bytes;
    for (uint8_t field = 1; field <= 8; ++field) {
        // field n holds n in its low byte and 0xAB in its top byte
        const bytes value = {field, 0, 0, 0, 0, 0, 0, 0xAB};
        statfs_bytes = statfs_bytes + value;
    }
    fake_service statfs_service(path_answer(0, statfs_bytes));
    const peer::value_reply<peer::rfs_statfs_record> statfs_reply =
        peer::client(statfs_service.channel()).statfs("x");
    EXPECT_TRUE(statfs_reply.ok());
    const peer::rfs_statfs_record& fs = statfs_reply.value;
    const uint64_t top = 0xAB00000000000000ull;
    EXPECT_EQ(fs.type, top | 1);
    EXPECT_EQ(fs.bsize, top | 2);
    EXPECT_EQ(fs.blocks, top | 3);
    EXPECT_EQ(fs.bfree, top | 4);
    EXPECT_EQ(fs.bavail, top | 5);
    EXPECT_EQ(fs.files, top | 6);
    EXPECT_EQ(fs.ffree, top | 7);
    EXPECT_EQ(fs.namelen, top | 8);

    // The name takes bytes 0 to 127, the size 128 to 131 and the mtime 132 to 135, the numbers
    // little-endian: 2C 01 is 0x012C, or 300.
    bytes entry(136, 0);
    entry[0] = 'h';
    entry[1] = 'i';
    entry[128] = 0x2C; // size 300
    entry[129] = 0x01;
    entry[132] = 0x04; // mtime 0x01020304
    entry[133] = 0x03;
    entry[134] = 0x02;
    entry[135] = 0x01;
    // Every call brings its own service and client, so the records are decoded independently and
    // no walk carries over.
    const auto entry_of = [](const bytes& record) {
        fake_service service(path_answer(0, record));
        const peer::value_reply<peer::list_entry> step =
            peer::client(service.channel()).list_next("x");
        EXPECT_TRUE(step.ok());
        return step.value;
    };
    const peer::list_entry hi = entry_of(entry);
    EXPECT_EQ(hi.name, "hi");
    EXPECT_EQ(hi.size, 300u);
    EXPECT_EQ(hi.mtime, 0x01020304u);
    EXPECT_FALSE(hi.end_of_walk());

    bytes full_name(136, 0);
    std::fill(full_name.begin(), full_name.begin() + 128, 'n');
    // With no NUL in the field, the name has to stop at 128 characters and must not run on into
    // the size.
    EXPECT_EQ(entry_of(full_name).name, std::string(128, 'n'));

    EXPECT_TRUE(entry_of(bytes(136, 0)).end_of_walk());

    // A failed stat still hands over its (all-zero) record.
    fake_service missing(path_answer(-1, bytes(RFS_STAT_RECORD_SIZE, 0)));
    const peer::value_reply<peer::rfs_stat_record> gone = peer::client(missing.channel()).stat("x");
    // The failure is in the status; the zero fields are no more than a placeholder, so a caller
    // must look at the status first.
    EXPECT_EQ(gone.status, -1);
    EXPECT_EQ(gone.value.mode, 0);
}

// A small service that holds one remote file in memory and answers stat,
// path fsize, statfs, open, fsize, lseek, read, write and close on descriptor 9. `fail_write_at`
// makes the n-th write short; `fail_read_at` makes the n-th read fail; statfs reports
// `free_blocks` blocks of 4096 bytes free.
struct memory_file_service {
    bytes file;
    // There is one position for the one descriptor. Open sets it to 0, lseek moves it, and reads
    // and writes advance it by the bytes they handled.
    size_t position = 0;
    int writes = 0, reads = 0, closes = 0;
    // The counters are raised before they are compared and so start at 1; the default of -1 never
    // matches and nothing fails.
    int fail_write_at = -1, fail_read_at = -1;
    uint64_t free_blocks = 1000;

    // Starts the reply with the request's command and fd field, then lets the command add its
    // data. The fd bytes are copied as they came, without sign extension, so a path command's tag
    // must stay below 0x80 for the client to accept the echo.
    bytes answer(const bytes& request) {
        const uint8_t cmd = request[2];
        const bytes data(request.begin() + 8, request.end());
        // Commands numbered 10 and up are answered with the path origin 0x11, the lower ones,
        // which work on a descriptor, with 0x01.
        bytes reply = {0x01, static_cast<uint8_t>(cmd >= 10 ? 0x11 : 0x01), cmd, 0x00};
        reply = reply + bytes(request.begin() + 4, request.begin() + 8);
        const auto value = [](int32_t v) {
            bytes out(4);
            rfs_store_le32_signed(out.data(), v);
            return out;
        };
        switch (cmd) {
        case RFS_CMD_OPEN:
            reply[3] = 0xFF;
            reply = reply + value(9);
            // The flags are found from the end, because the path before them varies in length:
            // four bytes of flags, a comma and four of mode make nine. A put that resumes must not
            // send O_TRUNC, or the bytes already here would be cleared.
            if ((rfs_load_le32(&data[data.size() - 9]) & O_TRUNC) != 0) {
                file.clear();
            }
            position = 0;
            break;
        case RFS_CMD_FSIZE:
        case RFS_CMD_PATH_FSIZE:
            reply = reply + value(static_cast<int32_t>(file.size()));
            break;
        case RFS_CMD_STAT: {
            // A regular file, the one field a get looks at.
            bytes record(RFS_STAT_RECORD_SIZE);
            rfs_store_le16(&record[RFS_STAT_MODE], static_cast<uint16_t>(S_IFREG | 0644));
            rfs_store_le32(&record[RFS_STAT_SIZE], static_cast<uint32_t>(file.size()));
            reply = reply + record;
            break;
        }
        case RFS_CMD_STATFS: {
            bytes record(RFS_STATFS_RECORD_SIZE);
            rfs_store_le64(&record[RFS_STATFS_BSIZE], 4096);
            rfs_store_le64(&record[RFS_STATFS_BLOCKS], 1000);
            // Free and available blocks get the same number, so the result doesn't depend on which
            // of the two the library reads.
            rfs_store_le64(&record[RFS_STATFS_BFREE], free_blocks);
            rfs_store_le64(&record[RFS_STATFS_BAVAIL], free_blocks);
            reply = reply + record;
            break;
        }
        case RFS_CMD_LSEEK:
            // The offset is taken as absolute whatever whence the request carries, so this service
            // fits seeks from the start of the file.
            position = rfs_load_le32(data.data());
            reply = reply + value(static_cast<int32_t>(position));
            break;
        case RFS_CMD_WRITE: {
            size_t n = data.size();
            // A short write keeps status 0 and is told by the returned count alone. The packet
            // must hold at least 100 bytes, since that many are copied from it.
            if (++writes == fail_write_at) {
                n = 100;
            }
            // Grows the file when the write passes its end; the max keeps a write in the middle
            // from cutting off what follows.
            file.resize(std::max(file.size(), position + n));
            std::copy(data.begin(), data.begin() + static_cast<long>(n),
                      file.begin() + static_cast<long>(position));
            position += n;
            reply = reply + value(static_cast<int32_t>(n));
            break;
        }
        case RFS_CMD_READ: {
            // The failed read sends status FF without data and leaves the position where it was.
            if (++reads == fail_read_at) {
                reply[3] = 0xFF;
                break;
            }
            // Cut to what is left, so a read at the end of the file succeeds with no data. The
            // position must not be beyond the end, or the subtraction would wrap.
            const size_t n = std::min<size_t>(rfs_load_le32(data.data()), file.size() - position);
            reply = reply + bytes(file.begin() + static_cast<long>(position),
                                  file.begin() + static_cast<long>(position + n));
            position += n;
            break;
        }
        case RFS_CMD_CLOSE:
            ++closes;
            break;
        default:
            // An unknown command is acknowledged but gets no reply, so the client runs into its
            // time-out.
            return ok_ack();
        }
        return ok_ack() + frame_around(reply);
    }
};

bytes pattern(size_t size) {
    bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        // The second term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is
        // 1792 + 1 = 1793, whose low byte is 1. A block stored at a wrong offset therefore shows
        // in the comparison.
        out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return out;
}

void write_local(const std::string& path, const bytes& content) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
}

// A file that can't be opened gives the same empty result as an empty file, so compare with
// content that isn't empty.
bytes read_local(const std::string& path) {
    bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    // An int, because fgetc returns 0 to 255 or EOF; in a char the byte 0xFF could look like the
    // end of the file.
    int c;
    while ((c = fgetc(f)) != EOF) {
        out.push_back(static_cast<uint8_t>(c));
    }
    fclose(f);
    return out;
}

// 4000 bytes: chunks of 1486, 1486 and 1028.
TEST(PeerTransfer, ShortWriteFailsThePutAndStillCloses) {
    const std::string local = "/tmp/peer_put_source";
    const bytes content = pattern(4000);
    write_local(local, content);
    memory_file_service remote;
    // The first chunk is stored whole, the second only to 100 bytes, so the board ends up with
    // 1486 + 100 = 1586.
    remote.fail_write_at = 2;
    fake_service service([&](const bytes& r) { return remote.answer(r); });
    peer::client client(service.channel());
    const peer::transfer_result result = peer::put_file(client, local, "/cache/ufs/f");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.failure.find("write"), std::string::npos) << result.failure;
    // Counts the chunk that was stored in full; the 100 bytes of the short one appear just in the
    // text about what is left on the board.
    EXPECT_EQ(result.transferred, 1486u);
    EXPECT_EQ(remote.writes, 2);
    EXPECT_EQ(remote.closes, 1);
    EXPECT_EQ(result.left,
              "/cache/ufs/f on the board holds 1586 of 4000 bytes (put -a continues it)");
}

// A short write on a file system with no free blocks says the board is
// full, from the statfs asked after it; the put still closes its file.
TEST(PeerTransfer, ShortWriteOnAFullBoardSaysNoSpaceLeft) {
    const std::string local = "/tmp/peer_put_full";
    write_local(local, pattern(4000));
    memory_file_service remote;
    remote.fail_write_at = 2;
    // This is the one difference from the test before: the write falls short in the same way, and
    // the statfs answer alone changes the message.
    remote.free_blocks = 0;
    fake_service service([&](const bytes& r) { return remote.answer(r); });
    peer::client client(service.channel());
    const peer::transfer_result result = peer::put_file(client, local, "/cache/ufs/f");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, "no space left on the board (the write of 1486 bytes at offset 1486 "
                              "of /cache/ufs/f stored 100; its file system has 0 blocks free)");
    EXPECT_EQ(remote.closes, 1);
    EXPECT_EQ(result.left,
              "/cache/ufs/f on the board holds 1586 of 4000 bytes (put -a continues it)");
}

TEST(PeerTransfer, PutResumesFromTheRemoteSize) {
    const std::string local = "/tmp/peer_resume_source";
    const bytes content = pattern(4000);
    write_local(local, content);
    memory_file_service remote;
    // The board's copy is a true beginning of the local file. The put takes its size as the
    // starting point, leaving 4000 - 1500 = 2500 bytes to send.
    remote.file.assign(content.begin(), content.begin() + 1500);
    fake_service service([&](const bytes& r) { return remote.answer(r); });
    peer::client client(service.channel());
    peer::transfer_options options;
    options.resume = true;
    std::vector<peer::transfer_progress> seen;
    options.progress = [&](const peer::transfer_progress& p) { seen.push_back(p); };
    const peer::transfer_result result = peer::put_file(client, local, "/cache/ufs/f", options);
    ASSERT_TRUE(result.ok) << result.failure;
    EXPECT_EQ(result.start, 1500u);
    EXPECT_EQ(result.transferred, 2500u);
    EXPECT_EQ(remote.file, content);
    ASSERT_FALSE(seen.empty());
    // Progress counts from the start of the file and not from the start of this transfer, so a
    // resumed put first reports 1500 and never 0.
    EXPECT_EQ(seen.front().done, 1500u);
    EXPECT_EQ(seen.back().done, 4000u);
    EXPECT_EQ(seen.back().total, 4000u);
}

TEST(PeerTransfer, GetWholeResumedAndFailedRead) {
    const std::string local = "/tmp/peer_get_target";
    const bytes content = pattern(5000);
    {
        memory_file_service remote;
        remote.file = content;
        fake_service service([&](const bytes& r) { return remote.answer(r); });
        peer::client client(service.channel());
        const peer::transfer_result whole = peer::get_file(client, "/cache/ufs/f", local);
        ASSERT_TRUE(whole.ok) << whole.failure;
        EXPECT_EQ(read_local(local), content);

        // Puts back a local file with the first 2000 bytes only; the resume reads its size,
        // fetches the other 3000 and must leave the beginning as it was.
        write_local(local, bytes(content.begin(), content.begin() + 2000));
        peer::transfer_options resume;
        resume.resume = true;
        const peer::transfer_result rest = peer::get_file(client, "/cache/ufs/f", local, resume);
        ASSERT_TRUE(rest.ok) << rest.failure;
        EXPECT_EQ(rest.start, 2000u);
        EXPECT_EQ(rest.transferred, 3000u);
        EXPECT_EQ(read_local(local), content);
    }
    memory_file_service remote;
    remote.file = content;
    // Two reads of 1486 bytes succeed, so the third one fails at offset 2972, the number the
    // failure text has to name.
    remote.fail_read_at = 3;
    fake_service service([&](const bytes& r) { return remote.answer(r); });
    peer::client client(service.channel());
    const peer::transfer_result failed = peer::get_file(client, "/cache/ufs/f", local);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.failure.find("read at offset 2972"), std::string::npos) << failed.failure;
    EXPECT_EQ(remote.closes, 1);
    // The failed get never touched the copy it would have replaced, and took
    // its partial file away.
    EXPECT_EQ(read_local(local), content);
    EXPECT_EQ(failed.left, local + " is unchanged");
    size_t leftovers = 0;
    for (DIR* dir = opendir("/tmp"); dir != nullptr;) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            closedir(dir);
            break;
        }
        // The bool adds 1 for each name in /tmp that contains the partial file's name, wherever in
        // the name it stands.
        leftovers += std::string(entry->d_name).find("peer_get_target.remotefs-partial") !=
                     std::string::npos;
    }
    EXPECT_EQ(leftovers, 0u);
}

TEST(PeerText, HexAndDecodeChecks) {
    // Spaces, commas, colons and 0x prefixes may separate the bytes, and the case of the digits is
    // free. A lone digit or a letter outside the hex range throws instead of being skipped.
    EXPECT_EQ(peer::parse_hex("F5 00 09 f5"), (bytes{0xF5, 0x00, 0x09, 0xF5}));
    EXPECT_EQ(peer::parse_hex("F50009F5"), (bytes{0xF5, 0x00, 0x09, 0xF5}));
    EXPECT_EQ(peer::parse_hex("0xF5,0x00:01"), (bytes{0xF5, 0x00, 0x01}));
    EXPECT_THROW(peer::parse_hex("F5 0 09"), std::invalid_argument);
    EXPECT_THROW(peer::parse_hex("F5 G0"), std::invalid_argument);

    // The decoder takes an acknowledgement and a frame in one run, just as they come from the
    // service. Command 0x11 is shown by its name and its decimal number 17.
    const peer::decoding good = peer::decode_bytes(ok_ack() + FIND_REPLY_FRAME);
    EXPECT_TRUE(good.ok) << good.text;
    EXPECT_NE(good.text.find("find (17)"), std::string::npos) << good.text;

    bytes bad = FIND_REQUEST_FRAME;
    // Index 13 is the checksum in this frame of 15 bytes; the packet before it and the end marker
    // after it stay intact.
    bad[13] = 0x9E;
    const peer::decoding wrong_sum = peer::decode_bytes(bad);
    EXPECT_FALSE(wrong_sum.ok);
    EXPECT_NE(wrong_sum.text.find("checksum wrong"), std::string::npos) << wrong_sum.text;

    // A bare packet: an open request whose second comma is missing.
    const peer::decoding open_packet =
        peer::decode_bytes({0x01, 0x10, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x61, 0x2C, 0x00, 0x00,
                            0x00, 0x00, 0x2D, 0x00, 0x00, 0x00, 0x00});
    // 0x2D stands where the second comma belongs, so the packet is reported as wrong, yet the text
    // still shows the path that could be read.
    EXPECT_FALSE(open_packet.ok);
    EXPECT_NE(open_packet.text.find("\"a\""), std::string::npos) << open_packet.text;
}

// What reaches a terminal: printable text and well-formed UTF-8 as they are,
// every byte a terminal could obey (C0, DEL, C1, a broken sequence) escaped.
TEST(PeerText, EscapedTextKeepsPrintableUtf8AndEscapesControls) {
    // In the expected text a doubled backslash is one real one, so an escaped byte appears as four
    // characters. Some literals are split because a hex escape in C++ would also swallow the
    // digits 31 that follow it.
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81"},
        {"a\x1B[2Jb", "a\\x1B[2Jb"},
        {"line\nforged\r", "line\\x0Aforged\\x0D"},
        {"del\x7F", "del\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xC2\x9B"
         "31m",
         "c1 \\xC2\\x9B31m"}, // U+009B, CSI
        {"bare \x9B"
         "31m",
         "bare \\x9B31m"},                                       // an 8-bit CSI
        {"cut \xE2\x82", "cut \\xE2\\x82"},                      // a sequence cut short
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},            // '/' spelt in two bytes
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"}, // U+D800
    };
    for (const auto& c : cases) {
        // A real backslash has to come out doubled; otherwise a name that contains the characters
        // \x1B would look the same as one holding the escape byte.
        EXPECT_EQ(peer::escape_text(c.raw), c.shown) << c.shown;
    }
}

} // namespace

// Positions travel as signed 32-bit values and stat sizes as their low 32
// bits: what the protocol cannot carry is named by its size, or by blocks
// that hold more than a size of 32 bits says.
TEST(PeerTransfer, SizesTheProtocolCannotCarryAreNamed) {
    const uint64_t gib = uint64_t{1} << 30;
    // The largest size carried is 2147483647, the top of a signed 32-bit position. For the blocks,
    // counted in 512 bytes, the limit is 4 GiB / 512 = 8388608: that many are reported for a file
    // of 2972 bytes, one fewer is not.
    const struct {
        uint64_t size;
        uint64_t blocks;
        const char* reason; // a part of it, or "" when it is carried
    } cases[] = {
        {0, 0, ""},
        {2 * gib - 1, (2 * gib - 1) / 512 + 1, ""},
        {2 * gib, 0, "it has 2147483648 bytes"},
        {3 * gib, 8, "it has 3221225472 bytes"},
        {2972, 8, ""},                               // small, or sparse of 4 GiB and more: untold
        {2972, 4 * gib / 512, "hold 4 GiB or more"}, // its blocks tell
        {2972, 4 * gib / 512 - 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.blocks) + " blocks");
        const std::string why = peer::uncarried_size("/x", c.size, c.blocks);
        // An empty result means that the file can be carried; otherwise the text names the path
        // and the reason.
        if (*c.reason == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(std::string("the protocol cannot carry /x: ")), std::string::npos)
                << why;
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}

// An interrupted get keeps every byte that came, though the local side is
// written a block at a time, and a resume from the kept copy completes it.
TEST(PeerTransfer, AnInterruptedGetKeepsEveryByteThatCame) {
    const std::string local = "/tmp/peer_get_interrupted";
    const std::string kept = "/tmp/.peer_get_interrupted.remotefs-partial";
    // A copy left by an earlier run would change where the resume starts, so both names are
    // cleared first.
    unlink(local.c_str());
    unlink(kept.c_str());
    // Five full packets and a rest of 100 bytes: stopping after three leaves two full reads and a
    // short one for the resume.
    const bytes content = pattern(5 * RFS_MAX_PACKET_DATA + 100);
    memory_file_service remote;
    remote.file = content;
    fake_service service([&](const bytes& r) { return remote.answer(r); });
    peer::client client(service.channel());
    int asked = 0;
    peer::transfer_options options;
    options.interrupted = [&] { return ++asked == 4; }; // before the fourth read
    const peer::transfer_result stopped = peer::get_file(client, "/cache/ufs/f", local, options);
    EXPECT_TRUE(stopped.interrupted);
    EXPECT_EQ(stopped.transferred, 3u * RFS_MAX_PACKET_DATA);
    // The bytes are kept under the partial name and not under the target's, so an unfinished copy
    // can't be mistaken for the file.
    EXPECT_EQ(read_local(kept), bytes(content.begin(), content.begin() + 3 * RFS_MAX_PACKET_DATA));

    peer::transfer_options resume;
    resume.resume = true;
    // The target itself doesn't exist yet, so the starting point of three packets can come from
    // the kept copy alone. These options have no interrupt, and the transfer runs to its end.
    const peer::transfer_result rest = peer::get_file(client, "/cache/ufs/f", local, resume);
    ASSERT_TRUE(rest.ok) << rest.failure;
    EXPECT_EQ(rest.start, 3u * RFS_MAX_PACKET_DATA);
    EXPECT_EQ(read_local(local), content);
    // After success the partial name must be gone, or a later resume would find an outdated copy.
    EXPECT_EQ(access(kept.c_str(), F_OK), -1);
    unlink(local.c_str());
}
