// file_service over the channel protocol.
#include <fcntl.h>

#include <cstring>
#include <stdexcept>

#include "bench/channel_client.h"
#include "bench/file_service.h"
#include "handles/open_close.h"
#include "paths/path_rules.h"
#include "paths/records.h"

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
        client_.transact(CMD_FSIZE, NO_DESCRIPTOR, nullptr, 0);
    }

    int open_file(const std::string& path, bool for_write) override {
        const int flags = for_write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
        uint8_t data[PATH_ARG_MAX + OPEN_TRAILER_SIZE];
        if (path.size() > PATH_ARG_MAX) {
            throw std::runtime_error("path too long for the protocol: " + path);
        }
        const uint16_t length = static_cast<uint16_t>(path.size() + OPEN_TRAILER_SIZE);
        memcpy(data, path.data(), path.size());
        data[length - OPEN_FIRST_COMMA_FROM_END] = OPEN_DELIMITER;
        store_le32(data + length - OPEN_FLAGS_FROM_END, static_cast<uint32_t>(flags));
        data[length - OPEN_SECOND_COMMA_FROM_END] = OPEN_DELIMITER;
        store_le32(data + length - OPEN_MODE_FROM_END, 0644);
        const file_packet& reply = client_.transact(CMD_OPEN, PATH_TAG, data, length);
        expect(packet_data_length(reply) == OPEN_REPLY_SIZE, "open reply size");
        const int32_t fd = load_le32_signed(reply.data);
        if (fd < 0) {
            throw std::runtime_error("open of " + path + " failed");
        }
        return fd;
    }

    size_t read(int handle, uint64_t, uint8_t* out, uint32_t count) override {
        uint8_t data[4];
        store_le32(data, count);
        const file_packet& reply = client_.transact(CMD_READ, handle, data, sizeof data);
        expect(reply.status == 0, "read status");
        const uint16_t got = packet_data_length(reply);
        expect(got <= count, "read size");
        memcpy(out, reply.data, got);
        return got;
    }

    void write(int handle, uint64_t, const uint8_t* data, uint32_t count) override {
        const file_packet& reply =
            client_.transact(CMD_WRITE, handle, data, static_cast<uint16_t>(count));
        expect(reply.status == 0 && packet_data_length(reply) == 4 &&
                   load_le32(reply.data) == count,
               "write result");
    }

    uint64_t fsize(int handle) override {
        const file_packet& reply = client_.transact(CMD_FSIZE, handle, nullptr, 0);
        expect(reply.status == 0 && packet_data_length(reply) == 4, "fsize reply");
        return load_le32(reply.data);
    }

    void close_file(int handle) override {
        const file_packet& reply = client_.transact(CMD_CLOSE, handle, nullptr, 0);
        expect(reply.status == 0, "close status");
    }

    uint64_t stat_size(const std::string& path) override {
        const file_packet& reply = client_.transact(CMD_STAT, PATH_TAG, path_bytes(path),
                                                    static_cast<uint16_t>(path.size()));
        expect(reply.status == 0 && packet_data_length(reply) == STAT_RECORD_SIZE,
               "stat of " + path);
        return load_le32(reply.data + STAT_SIZE);
    }

    std::vector<listed_entry> list(const std::string& directory) override {
        std::vector<listed_entry> entries;
        for (;;) {
            const file_packet& reply = client_.transact(CMD_LIST, PATH_TAG, path_bytes(directory),
                                                        static_cast<uint16_t>(directory.size()));
            expect(reply.status == 0 && packet_data_length(reply) == LIST_ENTRY_SIZE,
                   "list of " + directory);
            const char* name = reinterpret_cast<const char*>(reply.data + LIST_ENTRY_NAME);
            const size_t name_length = strnlen(name, LIST_ENTRY_NAME_SIZE);
            if (name_length == 0) {
                return entries; // the all-zero record ends the walk
            }
            entries.push_back(
                {std::string(name, name_length), load_le32(reply.data + LIST_ENTRY_FILE_SIZE)});
        }
    }

    void remove_contents(const std::string& directory, const tree_layout&) override {
        // A trailing "/*" names the directory whose contents go.
        const std::string path = directory + "/*";
        const file_packet& reply = client_.transact(CMD_REMOVE, PATH_TAG, path_bytes(path),
                                                    static_cast<uint16_t>(path.size()));
        expect(reply.status == 0, "remove of " + path);
    }

    uint64_t requests() const override { return client_.requests(); }

  private:
    static const uint8_t* path_bytes(const std::string& path) {
        if (path.size() > PATH_ARG_MAX) {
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
