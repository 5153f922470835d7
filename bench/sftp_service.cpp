// SPDX-License-Identifier: MIT
// file_service over SFTP v3.
#include <stdexcept>

#include "bench/file_service.h"
#include "bench/sftp_client.h"

namespace bench {
namespace {

// Carries the file_service calls of the workloads to an SFTP server through one sftp_client.
// start() has to come before the other calls, since it does the version exchange that opens the
// protocol. Opened files are known to callers by small integers, which index the handle strings
// the server gave out. Listing and tree removal take many round trips here, and the client's own
// request counter shows that cost.
class sftp_service final : public file_service {
  public:
    sftp_service(int fd, std::chrono::milliseconds limit, std::function<bool()> alive)
        : client_(fd, limit, std::move(alive)) {}

    void start() override { client_.init(); }

    int open_file(const std::string& path, bool for_write) override {
        const uint32_t flags = for_write ? SFTP_WRITE | SFTP_CREAT | SFTP_TRUNC : SFTP_READ;
        // The server's handle is a string, so it is stored and its position returned: the first
        // file opened gets 0, the next 1.
        handles_.push_back(client_.open(path, flags));
        return static_cast<int>(handles_.size() - 1);
    }

    size_t read(int handle, uint64_t offset, uint8_t* out, uint32_t count) override {
        return client_.read(handle_of(handle), offset, count, out);
    }

    void write(int handle, uint64_t offset, const uint8_t* data, uint32_t count) override {
        client_.write(handle_of(handle), offset, data, count);
    }

    uint64_t fsize(int handle) override {
        const sftp_attrs attrs = client_.fstat(handle_of(handle));
        // Attributes may arrive without a size; size would then still hold its default 0 and pass
        // for an empty file.
        if (!attrs.has_size) {
            throw std::runtime_error("wrong answer: FSTAT without a size");
        }
        return attrs.size;
    }

    // The string stays in handles_ after the close, so the integers of files opened later keep
    // their meaning.
    void close_file(int handle) override { client_.close(handle_of(handle)); }

    uint64_t stat_size(const std::string& path) override {
        const sftp_attrs attrs = client_.stat(path);
        if (!attrs.has_size) {
            throw std::runtime_error("wrong answer: STAT without a size");
        }
        return attrs.size;
    }

    std::vector<listed_entry> list(const std::string& directory) override {
        const std::string handle = client_.opendir(directory);
        std::vector<listed_entry> entries;
        // Each READDIR brings one batch, and an empty batch marks the end, so a listing costs at
        // least one request more than its batches with names.
        for (;;) {
            const std::vector<sftp_name> batch = client_.readdir(handle);
            if (batch.empty()) {
                break;
            }
            for (const sftp_name& entry : batch) {
                if (entry.name != "." && entry.name != "..") {
                    entries.push_back({entry.name, entry.attrs.size});
                }
            }
        }
        client_.close(handle);
        return entries;
    }

    void remove_contents(const std::string& directory, const tree_layout& layout) override {
        // SFTP removes one file per request and only empty directories:
        // the files first, then the directories, children before parents.
        for (const std::string& file : layout.files) {
            client_.remove(directory + "/" + file);
        }
        for (auto child = layout.directories.rbegin(); child != layout.directories.rend();
             ++child) {
            client_.rmdir(directory + "/" + *child);
        }
    }

    uint64_t requests() const override { return client_.requests(); }

  private:
    const std::string& handle_of(int handle) const {
        // A negative handle becomes a huge index in the cast, so at() throws std::out_of_range for
        // it as for one past the end.
        return handles_.at(static_cast<size_t>(handle));
    }

    sftp_client client_;
    std::vector<std::string> handles_;
};

} // namespace

std::unique_ptr<file_service> make_sftp_service(int fd, std::chrono::milliseconds limit,
                                                std::function<bool()> alive) {
    return std::make_unique<sftp_service>(fd, limit, std::move(alive));
}

} // namespace bench
