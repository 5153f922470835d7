// SPDX-License-Identifier: MIT
// The workloads of the bench, one row of a table each (workloads.cpp): each
// builds its fixture inside the server's throw-away root, drives the server
// through file_service with one request in flight, checks every answer
// against the fixture, and measures the section that matters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/file_service.h"
#include "bench/meter.h"
#include "bench/server_launch.h"
#include "protocol/packet.h"

namespace bench {

// The protocol's largest read and write, used by every server.
constexpr uint32_t CHUNK_BYTES = RFS_MAX_PACKET_DATA;

struct workload_sizes {
    uint64_t bulk_bytes = 64ull << 20;
    uint32_t fsize_count = 20000;
    uint32_t stat_count = 5000;
    uint64_t dirty_bytes = 64ull << 20;
    std::vector<uint64_t> list_entries = {1000, 10000};
    std::vector<uint64_t> remove_files = {1000, 10000};
    std::vector<uint64_t> remove_depths = {1, 30, 115}; // 1000 files at the bottom of each
};

struct workload_result {
    uint64_t units = 0;    // what the figures are per: reads, entries, files...
    uint64_t requests = 0; // protocol requests inside the measured section
};

struct workload {
    std::string id;    // e.g. "list-1000"
    std::string kind;  // e.g. "list": pairs a workload of two sizes
    std::string title; // one line for the table
    std::string unit;  // "read", "entry", "file", ...
    std::string units; // its plural
    // The fixture wants a root on a disk-backed file system (dirty data).
    bool disk_root = false;
    // Builds the fixture; runs inside the root before the server starts.
    std::function<std::string()> prepare;
    // Drives the workload; calls meter.start()/stop() around the measured
    // section. Throws std::runtime_error on any wrong answer.
    std::function<workload_result(file_service&, meter&, const server_process&)> run;
};

std::vector<workload> make_workloads(const workload_sizes& sizes);

// The bulk transfers, in CHUNK_BYTES requests of the fixture's pattern
// through an open handle. read_pattern reads to the end of the file,
// checking every chunk, and throws unless `bytes` came; it returns the reads,
// the last, empty one included. write_pattern returns the writes.
uint64_t read_pattern(file_service& service, int handle, uint64_t bytes);
uint64_t write_pattern(file_service& service, int handle, uint64_t bytes);

// "3 entries", "1 file".
std::string count_of(uint64_t count, const workload& w);

} // namespace bench
