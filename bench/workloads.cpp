// SPDX-License-Identifier: MIT
#include "bench/workloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace bench {
namespace {

// Everything the workloads touch lives under the ufs root of the throw-away
// root, where the daemon's relative paths would also resolve.
const std::string BASE = "/cache/ufs/bench";
const std::string READ_FILE = BASE + "/read.bin";
const std::string WRITE_FILE = BASE + "/write.bin";
const std::string SMALL_FILE = BASE + "/small.bin";
const std::string DIRTY_FILE = BASE + "/dirty.bin";
const std::string LIST_DIR = BASE + "/list";
const std::string TREE_DIR = BASE + "/tree";
constexpr uint64_t SMALL_FILE_BYTES = 12345;
constexpr uint32_t FILES_PER_DIRECTORY = 100;
constexpr uint32_t TREE_FILE_BYTES = 16;
constexpr uint32_t LIST_SIZE_MODULUS = 251;

// The content of every fixture file: position-dependent, so a chunk read at
// the wrong offset shows.
uint8_t pattern_byte(uint64_t offset) {
    return static_cast<uint8_t>((offset ^ (offset >> 9) ^ (offset >> 17)) * 167u);
}

void fill_pattern(uint8_t* out, uint64_t offset, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = pattern_byte(offset + i);
    }
}

std::string errno_line(const std::string& what) {
    return what + ": " + strerror(errno);
}

std::string make_directories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno_line("mkdir " + prefix);
        }
        if (slash == std::string::npos) {
            return {};
        }
    }
}

// Writes `bytes` of the pattern; never synced, so on a disk-backed root the
// data stays dirty until the kernel or a sync() writes it back.
std::string write_pattern_file(const std::string& path, uint64_t bytes) {
    if (std::string error = make_directories(path.substr(0, path.rfind('/'))); !error.empty()) {
        return error;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno_line("create " + path);
    }
    std::vector<uint8_t> block(1 << 20);
    for (uint64_t done = 0; done < bytes;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
        fill_pattern(block.data(), done, count);
        if (write(fd, block.data(), count) != static_cast<ssize_t>(count)) {
            close(fd);
            return errno_line("write " + path);
        }
        done += count;
    }
    close(fd);
    return {};
}

std::string entry_name(uint32_t index) {
    char name[32];
    snprintf(name, sizeof name, "entry-%05u", index);
    return name;
}

std::string make_listing(uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) {
        if (std::string error =
                write_pattern_file(LIST_DIR + "/" + entry_name(i), i % LIST_SIZE_MODULUS);
            !error.empty()) {
            return error;
        }
    }
    return {};
}

tree_layout layout_for(uint32_t files) {
    tree_layout layout;
    char name[32];
    for (uint32_t d = 0; d < (files + FILES_PER_DIRECTORY - 1) / FILES_PER_DIRECTORY; ++d) {
        snprintf(name, sizeof name, "d%03u", d);
        layout.directories.emplace_back(name);
    }
    for (uint32_t f = 0; f < std::min(files, FILES_PER_DIRECTORY); ++f) {
        snprintf(name, sizeof name, "f%03u", f);
        layout.files.emplace_back(name);
    }
    return layout;
}

std::string make_tree(const tree_layout& layout) {
    for (const std::string& directory : layout.directories) {
        for (const std::string& file : layout.files) {
            if (std::string error =
                    write_pattern_file(TREE_DIR + "/" + directory + "/" + file, TREE_FILE_BYTES);
                !error.empty()) {
                return error;
            }
        }
    }
    return {};
}

void expect(bool holds, const std::string& what) {
    if (!holds) {
        throw std::runtime_error("wrong answer: " + what);
    }
}

// Reads a file of the server's root from the host side, while it runs.
std::vector<uint8_t> read_host_file(const server_process& server, const std::string& path) {
    std::ifstream in(server.host_path(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path + " in the server's root");
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string mib(uint64_t bytes) {
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                  : std::to_string(bytes >> 10) + " KiB";
}

workload read_workload(uint64_t bytes) {
    workload w;
    w.id = "read";
    w.kind = w.id;
    w.title = "bulk read " + mib(bytes) + ", 1486-byte reads";
    w.unit = "read";
    w.units = "reads";
    w.prepare = [bytes] { return write_pattern_file(READ_FILE, bytes); };
    w.run = [bytes](file_service& service, meter& m, const server_process&) {
        const int handle = service.open_file(READ_FILE, false);
        uint8_t chunk[CHUNK_BYTES];
        uint8_t expected[CHUNK_BYTES];
        uint64_t offset = 0;
        workload_result result;
        const uint64_t first = service.requests();
        m.start();
        for (;;) {
            const size_t got = service.read(handle, offset, chunk, CHUNK_BYTES);
            ++result.units;
            if (got == 0) {
                break;
            }
            fill_pattern(expected, offset, got);
            expect(memcmp(chunk, expected, got) == 0,
                   "read content differs at offset " + std::to_string(offset));
            offset += got;
        }
        m.stop();
        result.requests = service.requests() - first;
        expect(offset == bytes,
               "read " + std::to_string(offset) + " of " + std::to_string(bytes) + " bytes");
        service.close_file(handle);
        return result;
    };
    return w;
}

workload write_workload(uint64_t bytes) {
    workload w;
    w.id = "write";
    w.kind = w.id;
    w.title = "bulk write " + mib(bytes) + ", 1486-byte writes";
    w.unit = "write";
    w.units = "writes";
    w.prepare = [] { return make_directories(BASE); };
    w.run = [bytes](file_service& service, meter& m, const server_process& server) {
        const int handle = service.open_file(WRITE_FILE, true);
        uint8_t chunk[CHUNK_BYTES];
        workload_result result;
        const uint64_t first = service.requests();
        m.start();
        for (uint64_t offset = 0; offset < bytes; offset += CHUNK_BYTES) {
            const uint32_t count =
                static_cast<uint32_t>(std::min<uint64_t>(CHUNK_BYTES, bytes - offset));
            fill_pattern(chunk, offset, count);
            service.write(handle, offset, chunk, count);
            ++result.units;
        }
        m.stop();
        result.requests = service.requests() - first;
        service.close_file(handle);
        const std::vector<uint8_t> written = read_host_file(server, WRITE_FILE);
        expect(written.size() == bytes, "written file has " + std::to_string(written.size()) +
                                            " bytes, not " + std::to_string(bytes));
        for (uint64_t i = 0; i < bytes; ++i) {
            expect(written[i] == pattern_byte(i),
                   "written content differs at offset " + std::to_string(i));
        }
        return result;
    };
    return w;
}

workload fsize_workload(uint32_t count) {
    workload w;
    w.id = "fsize";
    w.kind = w.id;
    w.title = "fsize of an open descriptor x" + std::to_string(count) + " (sftp: FSTAT)";
    w.unit = "request";
    w.units = "requests";
    w.prepare = [] { return write_pattern_file(SMALL_FILE, SMALL_FILE_BYTES); };
    w.run = [count](file_service& service, meter& m, const server_process&) {
        const int handle = service.open_file(SMALL_FILE, false);
        workload_result result;
        const uint64_t first = service.requests();
        m.start();
        for (uint32_t i = 0; i < count; ++i) {
            expect(service.fsize(handle) == SMALL_FILE_BYTES, "fsize");
        }
        m.stop();
        result.units = count;
        result.requests = service.requests() - first;
        service.close_file(handle);
        return result;
    };
    return w;
}

workload stat_workload(uint32_t count) {
    workload w;
    w.id = "stat";
    w.kind = w.id;
    w.title = "stat of a path x" + std::to_string(count) + ", nothing dirty in the root";
    w.unit = "request";
    w.units = "requests";
    w.prepare = [] { return write_pattern_file(SMALL_FILE, SMALL_FILE_BYTES); };
    w.run = [count](file_service& service, meter& m, const server_process&) {
        workload_result result;
        const uint64_t first = service.requests();
        m.start();
        for (uint32_t i = 0; i < count; ++i) {
            expect(service.stat_size(SMALL_FILE) == SMALL_FILE_BYTES, "stat size");
        }
        m.stop();
        result.units = count;
        result.requests = service.requests() - first;
        return result;
    };
    return w;
}

workload dirty_stat_workload(uint64_t dirty_bytes) {
    workload w;
    w.id = "stat-dirty";
    w.kind = w.id;
    w.title = "first stat after " + mib(dirty_bytes) + " written, unsynced, disk-backed root";
    w.unit = "request";
    w.units = "requests";
    w.disk_root = true;
    w.prepare = [dirty_bytes] {
        if (std::string error = write_pattern_file(SMALL_FILE, SMALL_FILE_BYTES); !error.empty()) {
            return error;
        }
        return write_pattern_file(DIRTY_FILE, dirty_bytes);
    };
    w.run = [](file_service& service, meter& m, const server_process&) {
        workload_result result;
        const uint64_t first = service.requests();
        m.start();
        expect(service.stat_size(SMALL_FILE) == SMALL_FILE_BYTES, "stat size");
        m.stop();
        result.units = 1;
        result.requests = service.requests() - first;
        return result;
    };
    return w;
}

workload list_workload(uint32_t entries) {
    workload w;
    w.id = "list-" + std::to_string(entries);
    w.kind = "list";
    w.title = "listing walk of " + std::to_string(entries) + " entries";
    w.unit = "entry";
    w.units = "entries";
    w.prepare = [entries] { return make_listing(entries); };
    w.run = [entries](file_service& service, meter& m, const server_process&) {
        workload_result result;
        const uint64_t first = service.requests();
        m.start();
        const std::vector<listed_entry> listed = service.list(LIST_DIR);
        m.stop();
        result.requests = service.requests() - first;
        result.units = listed.size();
        std::map<std::string, uint64_t> seen;
        for (const listed_entry& entry : listed) {
            expect(seen.emplace(entry.name, entry.size).second,
                   "entry listed twice: " + entry.name);
        }
        expect(seen.size() == entries, "listed " + std::to_string(seen.size()) + " of " +
                                           std::to_string(entries) + " entries");
        for (uint32_t i = 0; i < entries; ++i) {
            const auto found = seen.find(entry_name(i));
            expect(found != seen.end(), "entry missing: " + entry_name(i));
            expect(found->second == i % LIST_SIZE_MODULUS, "size of " + entry_name(i));
        }
        return result;
    };
    return w;
}

workload remove_workload(uint32_t files) {
    const tree_layout layout = layout_for(files);
    workload w;
    w.id = "remove-" + std::to_string(files);
    w.kind = "remove";
    w.title = "remove of a tree of " + std::to_string(files) + " files in " +
              std::to_string(layout.directories.size()) + " directories";
    w.unit = "file";
    w.units = "files";
    w.prepare = [layout] { return make_tree(layout); };
    w.run = [layout](file_service& service, meter& m, const server_process& server) {
        workload_result result;
        const uint64_t first = service.requests();
        m.start();
        service.remove_contents(TREE_DIR, layout);
        m.stop();
        result.requests = service.requests() - first;
        result.units = layout.directories.size() * layout.files.size();
        // The named directory stays, empty.
        struct stat st {};
        expect(stat(server.host_path(TREE_DIR).c_str(), &st) == 0 && S_ISDIR(st.st_mode),
               "the tree's directory is gone");
        expect(st.st_nlink == 2,
               "the tree still holds " + std::to_string(st.st_nlink - 2) + " directories");
        for (const std::string& directory : layout.directories) {
            expect(access(server.host_path(TREE_DIR + "/" + directory).c_str(), F_OK) != 0,
                   "directory " + directory + " remains");
        }
        return result;
    };
    return w;
}

} // namespace

std::string count_of(uint64_t count, const workload& w) {
    return std::to_string(count) + " " + (count == 1 ? w.unit : w.units);
}

std::vector<workload> make_workloads(const workload_sizes& sizes) {
    std::vector<workload> all;
    all.push_back(read_workload(sizes.bulk_bytes));
    all.push_back(write_workload(sizes.bulk_bytes));
    all.push_back(fsize_workload(sizes.fsize_count));
    all.push_back(stat_workload(sizes.stat_count));
    all.push_back(dirty_stat_workload(sizes.dirty_bytes));
    for (uint32_t entries : sizes.list_entries) {
        all.push_back(list_workload(entries));
    }
    for (uint32_t files : sizes.remove_files) {
        all.push_back(remove_workload(files));
    }
    return all;
}

} // namespace bench
