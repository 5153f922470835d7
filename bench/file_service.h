// SPDX-License-Identifier: MIT
// One face for the two protocols under test, so each workload is written
// once: the channel protocol (morvash-remotefs and the floor) and SFTP v3
// (sftp-server). Every call is one or more requests with one in flight;
// answers that are not what the fixture implies throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct listed_entry {
    std::string name;
    uint64_t size;
};

// A tree to be emptied, paths relative to the named directory: its
// directories, each listed after its parent, and every file.
struct tree_layout {
    std::vector<std::string> directories;
    std::vector<std::string> files;
};

class file_service {
  public:
    virtual ~file_service() = default;
    // The first exchange: returns once the server answers.
    virtual void start() = 0;
    // Handles are small numbers of the service's own.
    virtual int open_file(const std::string& path, bool for_write) = 0;
    virtual size_t read(int handle, uint64_t offset, uint8_t* out, uint32_t count) = 0;
    virtual void write(int handle, uint64_t offset, const uint8_t* data, uint32_t count) = 0;
    virtual uint64_t fsize(int handle) = 0;
    virtual void close_file(int handle) = 0;
    virtual uint64_t stat_size(const std::string& path) = 0;
    // Every entry of a directory but "." and "..".
    virtual std::vector<listed_entry> list(const std::string& directory) = 0;
    // Empties `directory`, laid out as `layout`; the directory itself stays.
    virtual void remove_contents(const std::string& directory, const tree_layout& layout) = 0;
    virtual uint64_t requests() const = 0;
};

// `alive` tells whether the server still runs.
std::unique_ptr<file_service> make_channel_service(int fd, std::chrono::milliseconds limit,
                                                   std::function<bool()> alive);
std::unique_ptr<file_service> make_sftp_service(int fd, std::chrono::milliseconds limit,
                                                std::function<bool()> alive);

} // namespace bench
