// SPDX-License-Identifier: MIT
// A minimal SFTP version 3 client: enough to drive sftp-server through the
// bench's workloads over a byte stream, with one request in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/server_link.h"

namespace bench {

struct sftp_attrs {
    bool has_size = false;
    uint64_t size = 0;
};

struct sftp_name {
    std::string name;
    sftp_attrs attrs;
};

// Open flags of the protocol (not the local system's).
constexpr uint32_t SFTP_READ = 0x01;
constexpr uint32_t SFTP_WRITE = 0x02;
constexpr uint32_t SFTP_CREAT = 0x08;
constexpr uint32_t SFTP_TRUNC = 0x10;

class sftp_client {
  public:
    // `alive` tells whether the server still runs (see server_link).
    sftp_client(int fd, std::chrono::milliseconds reply_limit, std::function<bool()> alive);

    // INIT with version 3; the server must answer VERSION 3.
    void init();
    std::string open(const std::string& path, uint32_t pflags);
    std::string opendir(const std::string& path);
    void close(const std::string& handle);
    // Returns the number of bytes read into `out`; 0 at the end of the file.
    size_t read(const std::string& handle, uint64_t offset, uint32_t length, uint8_t* out);
    void write(const std::string& handle, uint64_t offset, const uint8_t* data, uint32_t length);
    sftp_attrs fstat(const std::string& handle);
    sftp_attrs stat(const std::string& path);
    // One READDIR request: a batch of names, empty at the end of the listing.
    std::vector<sftp_name> readdir(const std::string& handle);
    void remove(const std::string& path);
    void rmdir(const std::string& path);

    uint64_t requests() const { return requests_; }

  private:
    // Request building: a type, a fresh id, then fields.
    void begin(uint8_t type);
    void put_u32(uint32_t value);
    void put_u64(uint64_t value);
    void put_string(const uint8_t* bytes, uint32_t length);
    void put_string(const std::string& text);
    // Sends the request and reads its response; checks type and id.
    void exchange(const char* what);
    void expect_ok(const char* what);
    std::string expect_handle(const char* what);
    sftp_attrs expect_attrs(const char* what);

    // Response reading, bounded by the current response packet.
    uint8_t get_u8();
    uint32_t get_u32();
    uint64_t get_u64();
    std::string get_string();
    const uint8_t* get_bytes(uint32_t count);
    sftp_attrs get_attrs();
    // Reads from the stream until `count` unread bytes are buffered.
    void fill(size_t count, const char* what);

    server_link link_;
    std::chrono::milliseconds reply_limit_;
    uint32_t next_id_ = 1;
    uint32_t request_id_ = 0;
    std::vector<uint8_t> out_;
    // What the server wrote, not yet consumed; the current response lies at
    // its start while it is parsed.
    std::vector<uint8_t> rx_;
    size_t rx_begin_ = 0;
    size_t rx_end_ = 0;
    const uint8_t* cursor_ = nullptr;
    const uint8_t* response_end_ = nullptr;
    uint8_t response_type_ = 0;
    uint64_t requests_ = 0;
};

} // namespace bench
