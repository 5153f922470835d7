// SPDX-License-Identifier: MIT
// Nothing the client writes is lost or altered: files of random sizes, from
// empty to 8 MiB, are put through open/write/lseek/ftrunc/close with random
// chunk sizes and seeks, got back through open/read/lseek with random counts,
// and compared byte for byte with a model of each file kept here, and with
// the file as the daemon's own root holds it.
//
// The random choices follow REMOTEFS_INTEGRITY_SEED when it is set, so a
// failure can be replayed; the seed is part of every failure message.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "peer/client.h"
#include "protocol/protocol.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr size_t LARGEST_FILE = 8u << 20;

uint32_t integrity_seed() {
    const char* text = std::getenv("REMOTEFS_INTEGRITY_SEED");
    return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::stoul(text)) : 20261222u;
}

struct remote_file {
    peer::client& client;
    std::mt19937& random;
    int32_t fd = -1;
    std::vector<uint8_t> model; // what the file must hold
    size_t position = 0;        // where the descriptor's position must be

    size_t chunk_size() {
        // Mostly whole packets, often odd sizes, now and then a single byte.
        switch (random() % 4) {
        case 0:
            return 1 + random() % 16;
        case 1:
            return RFS_MAX_PACKET_DATA;
        default:
            return 1 + random() % RFS_MAX_PACKET_DATA;
        }
    }

    void write_at_position(size_t count) {
        std::vector<uint8_t> chunk(count);
        for (uint8_t& b : chunk) {
            b = static_cast<uint8_t>(random());
        }
        const auto written = client.write(fd, chunk);
        ASSERT_TRUE(written.ok());
        ASSERT_EQ(written.value, static_cast<int32_t>(count));
        if (model.size() < position + count) {
            model.resize(position + count, 0); // a seek beyond the end leaves a hole of zeros
        }
        std::copy(chunk.begin(), chunk.end(), model.begin() + static_cast<long>(position));
        position += count;
    }

    void seek(size_t to) {
        // The same place three ways: from the start, from here, from the end.
        const auto offset = [](size_t a, size_t b) {
            return static_cast<int32_t>(static_cast<int64_t>(a) - static_cast<int64_t>(b));
        };
        const int whence = static_cast<int>(random() % 3);
        const int32_t by = whence == SEEK_SET   ? static_cast<int32_t>(to)
                           : whence == SEEK_CUR ? offset(to, position)
                                                : offset(to, model.size());
        const auto moved = client.lseek(fd, by, whence);
        ASSERT_TRUE(moved.ok());
        ASSERT_EQ(moved.value, static_cast<int32_t>(to));
        position = to;
    }

    void read_and_compare(size_t count) {
        // Now and then "everything": the service caps the count at a packet.
        const uint32_t asked = random() % 8 == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
        const auto got = client.read(fd, asked);
        ASSERT_TRUE(got.ok());
        const size_t expected =
            std::min({size_t{asked}, size_t{RFS_MAX_PACKET_DATA}, model.size() - position});
        ASSERT_EQ(got.value.size(), expected) << "read of " << asked << " at " << position
                                              << " of a " << model.size() << "-byte file";
        ASSERT_TRUE(std::equal(got.value.begin(), got.value.end(),
                               model.begin() + static_cast<long>(position)))
            << "bytes differ at " << position;
        position += got.value.size();
    }
};

// The whole file through its descriptor, from the start, in random counts.
void compare_whole(remote_file& file) {
    file.seek(0);
    while (file.position < file.model.size()) {
        ASSERT_NO_FATAL_FAILURE(file.read_and_compare(file.chunk_size()));
    }
    const auto end = file.client.read(file.fd, RFS_MAX_PACKET_DATA);
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end.value.empty()) << "data past the end of the model";
}

// FNV-1a, 64 bits: enough to tell two files apart in a test.
uint64_t fingerprint(const uint8_t* bytes, size_t count) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001b3u;
    }
    return hash;
}

// The size and fingerprint of the file as the daemon's own root holds it
// (a digest, not the bytes: what comes out of the root passes a pipe).
std::string file_inside(sandbox::daemon_session& session, const std::string& path) {
    return inside_text(session, [path] {
        std::ifstream in(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        return std::to_string(content.size()) + " " +
               std::to_string(
                   fingerprint(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    });
}

TEST(Integrity, RandomFilesComeBackByteForByte) {
    const uint32_t seed = integrity_seed();
    SCOPED_TRACE("REMOTEFS_INTEGRITY_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    sandbox::daemon_session session(daemon_options());
    peer::client client(session.channel());
    client.set_idle_hook([&session] { session.stdout_text(); });

    // The edges of a packet, the largest file, and sizes drawn at random.
    std::vector<size_t> sizes = {
        0, 1, RFS_MAX_PACKET_DATA - 1, RFS_MAX_PACKET_DATA, RFS_MAX_PACKET_DATA + 1, LARGEST_FILE};
    for (int i = 0; i < 4; ++i) {
        sizes.push_back(random() % (LARGEST_FILE + 1));
    }
    size_t compared = 0;
    for (size_t n = 0; n < sizes.size(); ++n) {
        const size_t size = sizes[n];
        SCOPED_TRACE("file " + std::to_string(n) + " of " + std::to_string(size) + " bytes");
        const std::string path = "/cache/ufs/file" + std::to_string(n) + ".bin";
        remote_file file{client, random, -1, {}, 0};

        // Put: in random chunks, then overwrites and reads at random places,
        // a seek beyond the end now and then, and truncations.
        file.fd = client.open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file.fd, 0);
        while (file.model.size() < size) {
            ASSERT_NO_FATAL_FAILURE(
                file.write_at_position(std::min(file.chunk_size(), size - file.model.size())));
        }
        const int edits = 20 + static_cast<int>(size / (256u << 10));
        for (int i = 0; i < edits; ++i) {
            const size_t length = file.model.size();
            switch (random() % 4) {
            case 0:
                ASSERT_NO_FATAL_FAILURE(file.seek(random() % (length + 2000)));
                ASSERT_NO_FATAL_FAILURE(file.write_at_position(file.chunk_size()));
                break;
            case 1:
                ASSERT_NO_FATAL_FAILURE(file.seek(random() % (length + 1)));
                ASSERT_NO_FATAL_FAILURE(file.read_and_compare(file.chunk_size()));
                break;
            case 2:
                if (random() % 4 == 0) {
                    // Cut somewhere in the second half: the large files stay large.
                    const size_t cut = length / 2 + random() % (length - length / 2 + 1);
                    ASSERT_TRUE(client.ftrunc(file.fd, static_cast<int32_t>(cut)).ok());
                    file.model.resize(cut); // the position stays where it was
                }
                break;
            default:
                ASSERT_EQ(client.fsize(file.fd).value, static_cast<int32_t>(length));
                break;
            }
        }
        ASSERT_TRUE(client.flush(file.fd).ok());
        ASSERT_TRUE(client.close(file.fd).ok());

        // Get: through a new descriptor, in random counts, and where the
        // daemon's root holds it.
        file.fd = client.open(path, O_RDONLY, 0);
        ASSERT_GE(file.fd, 0);
        file.position = 0;
        ASSERT_EQ(client.fsize(file.fd).value, static_cast<int32_t>(file.model.size()));
        ASSERT_NO_FATAL_FAILURE(compare_whole(file));
        ASSERT_TRUE(client.close(file.fd).ok());
        EXPECT_EQ(file_inside(session, path),
                  std::to_string(file.model.size()) + " " +
                      std::to_string(fingerprint(file.model.data(), file.model.size())))
            << "the file in the root differs";
        compared += file.model.size();
    }
    RecordProperty("files", static_cast<int>(sizes.size()));
    RecordProperty("bytes_compared", std::to_string(compared));
}

} // namespace
