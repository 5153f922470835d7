// SPDX-License-Identifier: MIT
// file_service over the channel protocol, through the C client.
#include <stdexcept>

#include "bench/channel_client.h"
#include "bench/file_service.h"

namespace bench {
namespace {

class channel_service final : public file_service {
  public:
    channel_service(int fd, std::chrono::milliseconds limit, std::function<bool()> alive)
        : client_(fd, limit, std::move(alive)) {}

    void start() override {
        // fsize of a descriptor that is not open: every server of the
        // protocol answers it, it changes nothing, and as a descriptor
        // command it calls no sync(), which would flush a fixture's dirty
        // data before the measurement. Its status does not matter.
        int32_t size = 0;
        client_.check(rfs_fsize(core(), -1, &size), "the first exchange", true);
    }

    int open_file(const std::string& path, bool for_write) override {
        const uint32_t flags =
            for_write ? RFS_OPEN_WRONLY | RFS_OPEN_CREAT | RFS_OPEN_TRUNC : RFS_OPEN_RDONLY;
        int32_t fd = -1;
        client_.check(rfs_open(core(), path.c_str(), flags, 0644, &fd), "open of " + path);
        return fd;
    }

    size_t read(int handle, uint64_t, uint8_t* out, uint32_t count) override {
        uint32_t got = 0;
        client_.check(rfs_read(core(), handle, out, count, &got), "read");
        return got;
    }

    void write(int handle, uint64_t, const uint8_t* data, uint32_t count) override {
        int32_t written = -1;
        client_.check(rfs_write(core(), handle, data, count, &written), "write");
        expect(written == static_cast<int32_t>(count), "write result");
    }

    uint64_t fsize(int handle) override {
        int32_t size = -1;
        client_.check(rfs_fsize(core(), handle, &size), "fsize");
        return static_cast<uint32_t>(size);
    }

    void close_file(int handle) override { client_.check(rfs_close(core(), handle), "close"); }

    uint64_t stat_size(const std::string& path) override {
        rfs_stat_record record{};
        client_.check(rfs_stat(core(), path.c_str(), &record), "stat of " + path);
        return record.size;
    }

    std::vector<listed_entry> list(const std::string& directory) override {
        std::vector<listed_entry> entries;
        rfs_list_walk walk{};
        rfs_list_entry entry{};
        const std::string what = "list of " + directory;
        client_.check(rfs_list_begin(core(), &walk, directory.c_str()), what);
        for (;;) {
            client_.check(rfs_list_next(core(), &walk, &entry), what);
            if (entry.name_length == 0) {
                return entries; // the all-zero record ends the walk
            }
            entries.push_back({std::string(entry.name, entry.name_length), entry.size});
        }
    }

    void remove_contents(const std::string& directory, const tree_layout&) override {
        // A trailing "/*" names the directory whose contents go.
        const std::string path = directory + "/*";
        client_.check(rfs_remove(core(), path.c_str()), "remove of " + path);
    }

    uint64_t requests() const override { return client_.requests(); }

  private:
    rfs_client* core() { return client_.core(); }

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
