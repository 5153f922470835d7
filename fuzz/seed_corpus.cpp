// SPDX-License-Identifier: MIT
// remotefs-fuzz-seeds DIR: writes the fuzzers' seed corpora into
// DIR/frame_assembler/ and DIR/request_path/ (fuzz/corpus in the source tree
// holds its output). Seeds are the protocol's worked examples, one request of
// each command, and the read patterns of the assembler's state table.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/seed_records.h"
#include "protocol/protocol.h"

namespace {

using peer::bytes;

// Inside a fuzzer's root the service's first descriptor for the client is 3:
// the harness keeps its own descriptors far above the low numbers.
constexpr int32_t FIRST_CLIENT_FD = 3;

// Takes the place of a record's length word, so no payload in a frame assembler seed may be 0xFFFF
// bytes long. CARD_TOGGLE_WORD can share the value because the two words go into different
// fuzzers' corpora.
constexpr uint16_t FAILED_READ_WORD = 0xFFFF;
constexpr uint16_t CARD_TOGGLE_WORD = 0xFFFF;
// Is followed by a second word, the step in milliseconds, where the two words above stand alone.
// It too takes a length's place, so a request record has to stay shorter than 0xFFFE bytes.
constexpr uint16_t CLOCK_STEP_WORD = 0xFFFE;

using fuzz::add_record;
using fuzz::add_word;
using fuzz::request;

bytes raw(std::initializer_list<uint8_t> values) {
    return bytes(values);
}

// Copies count bytes starting at from. There is no bounds check: from + count must not exceed
// whole.size(), or the iterators run past the end.
bytes slice(const bytes& whole, size_t from, size_t count) {
    return bytes(whole.begin() + static_cast<long>(from),
                 whole.begin() + static_cast<long>(from + count));
}

// The name becomes the file name in write_seeds, so it must be unique within its list and hold no
// slash. The content is already encoded as records and marker words and is written unchanged.
struct seed {
    std::string name;
    bytes content;
};

// ---- Request path: sequences of whole packets ----------------------------

bytes requests(const std::vector<bytes>& packets) {
    // Each packet gets its own length word: the 9-byte find example becomes 09 00 and then its
    // nine bytes, 11 in all. Marker words cannot come from here, so seeds that need them build
    // their bytes by hand.
    bytes out;
    for (const bytes& p : packets) {
        add_record(out, p);
    }
    return out;
}

std::vector<seed> request_seeds() {
    const int32_t fd = FIRST_CLIENT_FD;
    // Requests run in the order listed and depend on it: a descriptor request on fd only reaches
    // an open file if an open came earlier in the same seed. In path requests the same field
    // carries a small arbitrary number instead.
    std::vector<seed> seeds = {
        // The protocol's worked examples.
        {"example-find-missing", requests({raw({0x01, 0x10, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00,
                                                0x78})})},
        {"example-open-a", requests({raw({0x01, 0x10, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x61,
                                          0x2C, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00,
                                          0x00})})},
        // The descriptor examples as they stand, on descriptor 7: refused
        // unless open handed it out.
        {"example-descriptor-7",
         requests({raw({0x01, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}),
                   raw({0x01, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00}),
                   raw({0x01, 0x00, 0x07, 0x00, 0x07, 0x00, 0x00, 0x00}),
                   raw({0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00})})},
        {"open-read-close", requests({request(RFS_CMD_OPEN, 5, peer::open_data("hello", 0, 0)),
                                      request(RFS_CMD_READ, fd, peer::u32_data(16)),
                                      request(RFS_CMD_CLOSE, fd)})},
        {"descriptor-commands",
         requests({request(RFS_CMD_OPEN, 1, peer::open_data("new.txt", RFS_OPEN_RDWR | RFS_OPEN_CREAT, 0644)),
                   request(RFS_CMD_WRITE, fd, peer::path_data("hello world")),
                   request(RFS_CMD_LSEEK, fd, peer::lseek_data(0, RFS_WHENCE_SET)),
                   request(RFS_CMD_READ, fd, peer::u32_data(32)), request(RFS_CMD_FSIZE, fd),
                   request(RFS_CMD_FTRUNC, fd, peer::u32_data(5)), request(RFS_CMD_FLUSH, fd),
                   request(RFS_CMD_CLOSE, fd)})},
        {"overwrite-large-file",
         requests({request(RFS_CMD_OPEN, 2,
                           peer::open_data("/cache/ufs/data.bin", RFS_OPEN_RDWR | RFS_OPEN_TRUNC, 0)),
                   request(RFS_CMD_WRITE, fd, bytes(RFS_MAX_PACKET_DATA, 0x5A)),
                   request(RFS_CMD_LSEEK, fd, peer::lseek_data(-1, RFS_WHENCE_SET)),
                   request(RFS_CMD_READ, fd, peer::u32_data(0xFFFFFFFF)),
                   request(RFS_CMD_CLOSE, fd)})},
        {"path-queries", requests({request(RFS_CMD_PATH_FSIZE, 1, peer::path_data("data.bin")),
                                   request(RFS_CMD_STATFS, 2, peer::path_data("/cache/ufs")),
                                   request(RFS_CMD_STAT, 3, peer::path_data("hello")),
                                   request(RFS_CMD_FIND, 4, peer::path_data("sub")),
                                   request(RFS_CMD_STAT, 5, peer::path_data("dangling"))})},
        {"path-changes",
         requests({request(RFS_CMD_MKDIR, 1, peer::path_data("newdir")),
                   request(RFS_CMD_CHDIR, 2, peer::path_data("sub")),
                   request(RFS_CMD_MOVE, 3, peer::move_data("/cache/ufs/hello", "/cache/ufs/hi")),
                   request(RFS_CMD_REMOVE, 4, peer::path_data("/cache/ufs/sub/*")),
                   request(RFS_CMD_CHDIR, 5, peer::path_data("/"))})},
        {"list-walk", [] {
             // Fourteen identical requests are more than the eight names seed_ufs puts directly in
             // this directory, so the walk is also driven past its last entry. Parentheses matter
             // here: they select the count-and-value constructor.
             std::vector<bytes> walk(14, request(RFS_CMD_LIST, 0x80, peer::path_data("/cache/ufs")));
             return requests(walk);
         }()},
        {"list-idle-limit", [] {
             // A step of 999 ms continues the walk, one of 1000 ms starts it again.
             const bytes list = request(RFS_CMD_LIST, 4, peer::path_data("/cache/ufs"));
             // Mixes records with clock words, which requests() cannot do. A step of 999 is
             // written as FE FF E7 03: the marker, then the value, both low byte first.
             bytes out;
             add_record(out, list);
             add_word(out, CLOCK_STEP_WORD);
             add_word(out, 999);
             add_record(out, list);
             add_word(out, CLOCK_STEP_WORD);
             add_word(out, 1000);
             add_record(out, list);
             // Ends with another number and another directory, so the last request does not repeat
             // the walk before it.
             add_record(out, request(RFS_CMD_LIST, 5, peer::path_data("/cache/ufs/sub")));
             return out;
         }()},
        {"sd-card", [] {
             bytes out;
             // The toggle word carries no state, so the meaning of each one follows from the count
             // so far. The card starts out inserted, which makes the first toggle an ejection;
             // adding or dropping one reverses all that follow.
             add_word(out, CARD_TOGGLE_WORD); // ejected
             add_record(out, request(RFS_CMD_FIND, 1, peer::path_data("/media/sdcard/song.mp3")));
             add_word(out, CARD_TOGGLE_WORD); // inserted again
             add_record(out, request(RFS_CMD_OPEN, 2, peer::open_data("/media/sdcard/song.mp3", 0, 0)));
             add_record(out, request(RFS_CMD_READ, FIRST_CLIENT_FD, peer::u32_data(100)));
             add_record(out, request(RFS_CMD_LIST, 3, peer::path_data("/media/sdcard/")));
             // Placed between two list requests with the same number and path, and before a read
             // on the descriptor opened while the card was in. Both then meet the card's absence
             // halfway through their work.
             add_word(out, CARD_TOGGLE_WORD); // ejected during the walk
             add_record(out, request(RFS_CMD_LIST, 3, peer::path_data("/media/sdcard/")));
             add_record(out, request(RFS_CMD_READ, FIRST_CLIENT_FD, peer::u32_data(100)));
             return out;
         }()},
        {"refusals", requests({raw({0x01, 0x10, 0x0D, 0x00, 0x00, 0x00, 0x00}), // too short
                               [] {
                                   // Built as a valid packet first and then altered in one byte,
                                   // so the origin is the only thing wrong with it.
                                   bytes p = request(RFS_CMD_STAT, 0, peer::path_data("hello"));
                                   p[RFS_PACKET_ORIGIN] = 0x11; // not from the client
                                   return p;
                               }(),
                               request(20, 0), request(RFS_CMD_READ, fd, bytes(5, 0)),
                               peer::build_packet(RFS_CMD_STAT, 0, peer::path_data("hello"), 0x10, 2),
                               request(RFS_CMD_REMOVE, 0, {})})},
    };
    // One request of each command on its own.
    const std::vector<std::pair<uint8_t, bytes>> singles = {
        {RFS_CMD_CLOSE, {}},
        {RFS_CMD_READ, peer::u32_data(16)},
        {RFS_CMD_WRITE, peer::path_data("x")},
        {RFS_CMD_LSEEK, peer::lseek_data(100, RFS_WHENCE_SET)},
        {RFS_CMD_FSIZE, {}},
        {RFS_CMD_FTRUNC, peer::u32_data(0)},
        {RFS_CMD_FLUSH, {}},
        {RFS_CMD_OPEN, peer::open_data("hello", 0, 0)},
        {RFS_CMD_PATH_FSIZE, peer::path_data("hello")},
        {RFS_CMD_STATFS, peer::path_data("/")},
        {RFS_CMD_STAT, peer::path_data("/cache/ufs/hello")},
        {RFS_CMD_REMOVE, peer::path_data("empty")},
        {RFS_CMD_MOVE, peer::move_data("a,b", "c")},
        {RFS_CMD_LIST, peer::path_data("sub")},
        {RFS_CMD_FIND, peer::path_data("link")},
        {RFS_CMD_CHDIR, peer::path_data("sub")},
        {RFS_CMD_MKDIR, peer::path_data("made")},
    };
    // Each command goes into a seed of its own, with no open before it. The name uses the decimal
    // command number, as cmd is promoted to int: 17 gives command-17.
    for (const auto& [cmd, data] : singles) {
        // Descriptor commands aim at the number the first open would return; the others carry 7 in
        // that field.
        const int32_t target = rfs_is_descriptor_command(cmd) ? FIRST_CLIENT_FD : 7;
        seeds.push_back({"command-" + std::to_string(cmd), requests({request(cmd, target, data)})});
    }
    return seeds;
}

// ---- Frame assembler: sequences of reads ----------------------------------

bytes reads(const std::vector<bytes>& pieces) {
    // One record stands for what one read returns. An empty piece is kept as a bare zero length
    // word, which is how empty-reads-while-pending gets its two reads of no bytes.
    bytes out;
    for (const bytes& piece : pieces) {
        add_record(out, piece);
    }
    return out;
}

std::vector<seed> frame_seeds() {
    // Framing adds six bytes, as the empty-packet seed shows, so this 9-byte packet becomes a
    // 15-byte frame. The cuts at 8 and 7 below rely on that total.
    const bytes find =
        peer::wrap_frame(raw({0x01, 0x10, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x78}));
    // The slices of this frame below reach up to byte 1500, so the framed packet must be at least
    // that long.
    bytes largest_packet(RFS_MAX_PACKET_SIZE, 0x5A);
    largest_packet[RFS_PACKET_KIND] = 2; // acknowledged, never dispatched
    const bytes largest = peer::wrap_frame(largest_packet);
    // Changes only the closing byte, which is 0xF6 in a good frame. The good frame that follows in
    // the seed shows whether the assembler finds its way back.
    bytes bad_end = find;
    bad_end.back() = 0xF7;
    bytes bad_sum = find;
    // The checksum is the byte just before the closing one; flipping its lowest bit is sure to
    // make it differ from the right value.
    bad_sum[bad_sum.size() - 2] ^= 1;
    // One failed read comes with 8 of the frame's 15 bytes delivered, the other after a read that
    // held a whole frame.
    bytes failed_after_partial;
    add_record(failed_after_partial, slice(find, 0, 8));
    add_word(failed_after_partial, FAILED_READ_WORD);
    add_record(failed_after_partial, find);
    add_word(failed_after_partial, FAILED_READ_WORD);
    // The declared-N seeds give the length high byte first: 05 DD is 1501 and 05 D7 is 1495. Only
    // a few bytes follow, so it is the declared length that is put to the test, not the data.
    return {
        {"example-find-frame", reads({find})},
        {"empty-packet", reads({raw({0xF5, 0x00, 0x00, 0xF5, 0x00, 0xF6})})},
        {"largest-whole", reads({largest})},
        {"largest-1000-500", reads({slice(largest, 0, 1000), slice(largest, 1000, 500)})},
        {"largest-1000-400-100",
         reads({slice(largest, 0, 1000), slice(largest, 1000, 400), slice(largest, 1400, 100)})},
        {"five-byte-start", reads({slice(find, 0, 5), slice(find, 5, find.size() - 5)})},
        {"two-frames-one-read",
         [&] {
             // Both frames share one record of 30 bytes, so they arrive in a single read; passing
             // them as two pieces would make two reads.
             bytes both = find;
             both.insert(both.end(), find.begin(), find.end());
             return reads({both});
         }()},
        {"pending-then-overlong", reads({slice(find, 0, 8), find, find})},
        {"bad-end-then-good", reads({bad_end, find})},
        {"bad-checksum-then-good", reads({bad_sum, find})},
        {"declared-1501", reads({raw({0xF5, 0x05, 0xDD, 0xF5, 0x00, 0x00, 0x00})})},
        {"declared-1495", reads({raw({0xF5, 0x05, 0xD7, 0xF5, 0x00, 0x00, 0x00})})},
        {"empty-reads-while-pending", reads({slice(find, 0, 8), {}, {}, slice(find, 8, 7)})},
        {"failed-reads", failed_after_partial},
    };
}

void write_seeds(const std::string& dir, const std::vector<seed>& seeds) {
    // The result is ignored because the directory may exist from an earlier run. Any other failure
    // shows up when the first file in it cannot be opened.
    mkdir(dir.c_str(), 0755);
    for (const seed& s : seeds) {
        const std::string path = dir + "/" + s.name;
        // Truncation lets a second run replace its own seeds. Files whose seed has since been
        // renamed or dropped are not removed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(s.content.data()),
                  static_cast<std::streamsize>(s.content.size()));
        // A failed open leaves the stream in its failed state and the write does not clear it, so
        // this one test also catches a directory that could not be made.
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
    }
}

} // namespace

// Exits with 2 for wrong usage, 1 when a seed cannot be written and 0 on success.
int main(int argc, char** argv) {
    // An option is never a directory to fill.
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: remotefs-fuzz-seeds DIR\n");
        return 2;
    }
    try {
        const std::string dir = argv[1];
        // Has to come before write_seeds, which makes just the last level of its path. For the
        // same reason the parent of DIR must already exist.
        mkdir(dir.c_str(), 0755);
        write_seeds(dir + "/frame_assembler", frame_seeds());
        write_seeds(dir + "/request_path", request_seeds());
    } catch (const std::exception& error) {
        fprintf(stderr, "remotefs-fuzz-seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
