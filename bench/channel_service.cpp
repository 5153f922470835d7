// SPDX-License-Identifier: MIT
// file_service over the channel protocol.
#include <fcntl.h>

#include <cstring>
#include <stdexcept>

#include "bench/channel_client.h"
#include "bench/file_service.h"
#include "protocol/protocol.h"

namespace bench {
namespace {

constexpr int8_t PATH_TAG = 5;
constexpr int32_t NO_DESCRIPTOR = -1;

class channel_service final : public file_service {
  public:
    channel_service(int fd, std::chrono::milliseconds limit, std::function<bool()> alive)
        : client_(fd, limit, std::move(alive)) {}

    void start() override {
        // fsize of a descriptor that is not open: every server of the
        // protocol answers it, it changes nothing, and as a descriptor
        // command it calls no sync(), which would flush a fixture's dirty
        // data before the measurement. The status does not matter.
        client_.transact(RFS_CMD_FSIZE, NO_DESCRIPTOR, nullptr, 0);
    }

    int open_file(const std::string& path, bool for_write) override {
        const int flags = for_write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
        uint8_t data[RFS_PATH_ARG_MAX + RFS_OPEN_TRAILER_SIZE];
        if (path.size() > RFS_PATH_ARG_MAX) {
            throw std::runtime_error("path too long for the protocol: " + path);
        }
        memcpy(data, path.data(), path.size());
        const auto length = static_cast<uint16_t>(
            rfs_put_open_trailer(data, path.size(), static_cast<uint32_t>(flags), 0644));
        const reply_view reply = client_.transact(RFS_CMD_OPEN, PATH_TAG, data, length);
        expect(reply.length == RFS_VALUE_REPLY_SIZE, "open reply size");
        const int32_t fd = rfs_load_le32_signed(reply.data);
        if (fd < 0) {
            throw std::runtime_error("open of " + path + " failed");
        }
        return fd;
    }

    size_t read(int handle, uint64_t, uint8_t* out, uint32_t count) override {
        uint8_t data[RFS_READ_REQUEST_SIZE];
        const reply_view reply =
            client_.transact(RFS_CMD_READ, handle, data, rfs_put_u32_request(data, count));
        expect(reply.status == 0, "read status");
        const uint16_t got = reply.length;
        expect(got <= count, "read size");
        memcpy(out, reply.data, got);
        return got;
    }

    void write(int handle, uint64_t, const uint8_t* data, uint32_t count) override {
        const reply_view reply =
            client_.transact(RFS_CMD_WRITE, handle, data, static_cast<uint16_t>(count));
        expect(reply.status == 0 && reply.length == RFS_VALUE_REPLY_SIZE &&
                   rfs_load_le32(reply.data) == count,
               "write result");
    }

    uint64_t fsize(int handle) override {
        const reply_view reply = client_.transact(RFS_CMD_FSIZE, handle, nullptr, 0);
        expect(reply.status == 0 && reply.length == RFS_VALUE_REPLY_SIZE, "fsize reply");
        return rfs_load_le32(reply.data);
    }

    void close_file(int handle) override {
        const reply_view reply = client_.transact(RFS_CMD_CLOSE, handle, nullptr, 0);
        expect(reply.status == 0, "close status");
    }

    uint64_t stat_size(const std::string& path) override {
        const reply_view reply = client_.transact(RFS_CMD_STAT, PATH_TAG, path_bytes(path),
                                                  static_cast<uint16_t>(path.size()));
        expect(reply.status == 0 && reply.length == RFS_STAT_RECORD_SIZE, "stat of " + path);
        rfs_stat_record record{};
        rfs_unpack_stat_record(reply.data, &record);
        return record.size;
    }

    std::vector<listed_entry> list(const std::string& directory) override {
        std::vector<listed_entry> entries;
        for (;;) {
            const reply_view reply = client_.transact(RFS_CMD_LIST, PATH_TAG, path_bytes(directory),
                                                      static_cast<uint16_t>(directory.size()));
            expect(reply.status == 0 && reply.length == RFS_LIST_ENTRY_SIZE,
                   "list of " + directory);
            rfs_list_entry_fields entry{};
            expect(rfs_unpack_list_entry(reply.data, &entry), "list entry of " + directory);
            if (entry.name_length == 0) {
                return entries; // the all-zero record ends the walk
            }
            const char* name = reinterpret_cast<const char*>(reply.data + RFS_LIST_ENTRY_NAME);
            entries.push_back({std::string(name, entry.name_length), entry.size});
        }
    }

    void remove_contents(const std::string& directory, const tree_layout&) override {
        // A trailing "/*" names the directory whose contents go.
        const std::string path = directory + "/*";
        const reply_view reply = client_.transact(RFS_CMD_REMOVE, PATH_TAG, path_bytes(path),
                                                  static_cast<uint16_t>(path.size()));
        expect(reply.status == 0, "remove of " + path);
    }

    uint64_t requests() const override { return client_.requests(); }

  private:
    static const uint8_t* path_bytes(const std::string& path) {
        if (path.size() > RFS_PATH_ARG_MAX) {
            throw std::runtime_error("path too long for the protocol: " + path);
        }
        return reinterpret_cast<const uint8_t*>(path.data());
    }

    static void expect(bool holds, const std::string& what) {
        if (!holds) {
            throw std::runtime_error("wrong answer: " + what);
        }
    }

    channel_client client_;
};

} // namespace

std::unique_ptr<file_service> make_channel_service(int fd, std::chrono::milliseconds limit,
                                                   std::function<bool()> alive) {
    return std::make_unique<channel_service>(fd, limit, std::move(alive));
}

} // namespace bench
