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
// These paths are built from BASE during static initialization, which runs in order of definition
// within a source file, so BASE has to stay above them.
const std::string READ_FILE = BASE + "/read.bin";
const std::string WRITE_FILE = BASE + "/write.bin";
const std::string SMALL_FILE = BASE + "/small.bin";
const std::string DIRTY_FILE = BASE + "/dirty.bin";
const std::string LIST_DIR = BASE + "/list";
const std::string TREE_DIR = BASE + "/tree";
// Used both to write the small file and to check the size the server answers, so the two can't
// drift apart.
constexpr uint64_t SMALL_FILE_BYTES = 12345;
constexpr uint32_t FILES_PER_DIRECTORY = 100;
constexpr uint32_t TREE_FILE_BYTES = 16;
// Sizes in the list workload are the entry's index modulo this, so neighbours differ and a size
// attached to the wrong name shows: entry 250 has 250 bytes, entry 251 has 0, entry 300 has 49.
constexpr uint32_t LIST_SIZE_MODULUS = 251;

// The content of every fixture file: position-dependent, so a chunk read at
// the wrong offset shows.
uint8_t pattern_byte(uint64_t offset) {
    // The shifted terms break the 256-byte period the low byte of the offset alone would have:
    // offset 0 gives 0, while offset 512 gives (512 ^ 1) * 167 = 85671, whose low byte is 167. The
    // arithmetic is unsigned, so overflow just wraps.
    return static_cast<uint8_t>((offset ^ (offset >> 9) ^ (offset >> 17)) * 167u);
}

// Takes the offset within the file, not within the buffer, so chunks of different sizes yield the
// same file content.
void fill_pattern(uint8_t* out, uint64_t offset, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = pattern_byte(offset + i);
    }
}

// Reads errno, so it must be called before another library call can change it.
std::string errno_line(const std::string& what) {
    return what + ": " + strerror(errno);
}

// Creates the path and its missing parents, from the top down. Returns an empty string on success
// and the error text otherwise, the convention of the preparation functions here.
std::string make_directories(const std::string& path) {
    // The search starts at 1 to skip the leading slash, which would give an empty prefix. For
    // "/cache/ufs/bench" the prefixes are "/cache", "/cache/ufs" and, once find() returns npos,
    // the whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        // An existing directory is fine: the fixtures share parents, and this runs again for each
        // file written.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno_line("mkdir " + prefix);
        }
        // Tested after the mkdir, so the last component is created too, and before the loop's
        // step, so npos + 1 is never used as a start.
        if (slash == std::string::npos) {
            return {};
        }
    }
}

// Writes `bytes` of the pattern; never synced, so on a disk-backed root the
// data stays dirty until the kernel or a sync() writes it back.
std::string write_pattern_file(const std::string& path, uint64_t bytes) {
    // The parent is everything before the last slash, so callers needn't create directories first.
    if (std::string error = make_directories(path.substr(0, path.rfind('/'))); !error.empty()) {
        return error;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno_line("create " + path);
    }
    std::vector<uint8_t> block(1 << 20);
    // Goes in blocks of up to 1 MiB, each filled from its own file offset. With `bytes` 0 the loop
    // is skipped and an empty file remains, which the list workload relies on for some of its
    // entries.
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

// Shared by the preparation and the check of the list workload, so both derive the same name from
// an index: 42 gives "entry-00042".
std::string entry_name(uint64_t index) {
    char name[32];
    snprintf(name, sizeof name, "entry-%05llu", static_cast<unsigned long long>(index));
    return name;
}

// `files` in directories of FILES_PER_DIRECTORY, side by side.
tree_layout layout_for(uint64_t files) {
    tree_layout layout;
    char name[32];
    // Rounds the number of directories up: 250 files need (250 + 99) / 100 = 3, named d000 to
    // d002.
    for (uint64_t d = 0; d < (files + FILES_PER_DIRECTORY - 1) / FILES_PER_DIRECTORY; ++d) {
        snprintf(name, sizeof name, "d%03llu", static_cast<unsigned long long>(d));
        layout.directories.emplace_back(name);
        for (uint64_t f = 0; f < std::min<uint64_t>(files, FILES_PER_DIRECTORY); ++f) {
            char file[32];
            snprintf(file, sizeof file, "/f%03llu", static_cast<unsigned long long>(f));
            // Paths are relative to the tree's root, such as "d000/f000"; users of the layout put
            // the root in front.
            layout.files.push_back(name + std::string(file));
        }
    }
    return layout;
}

// DEEP_TREE_FILES files of two-character names at the bottom of a chain of
// `depth` directories "d": the deepest file's path, "/cache/ufs/bench/tree"
// and "/d" per level and "/xx", is 24 + 2 x depth characters, within the
// daemon's 255 up to a depth of 115.
constexpr uint64_t DEEP_TREE_FILES = 1000;
tree_layout deep_layout_for(uint64_t depth) {
    tree_layout layout;
    std::string chain;
    for (uint64_t level = 0; level < depth; ++level) {
        chain += level == 0 ? "d" : "/d";
        // Each level is recorded as the chain grows, so parents precede children: depth 3 gives
        // "d", "d/d", "d/d/d". A removal that walks the list backwards depends on this order.
        layout.directories.push_back(chain);
    }
    constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr uint64_t BASE_36 = sizeof DIGITS - 1;
    for (uint64_t f = 0; f < DEEP_TREE_FILES; ++f) {
        // Two base-36 digits give 1296 distinct names, enough for the 1000 files; file 37 is "11"
        // and the last, 999, is "rr" (27 and 27). DEEP_TREE_FILES can't exceed 1296 without
        // indexing past DIGITS.
        layout.files.push_back(chain + "/" + DIGITS[f / BASE_36] + DIGITS[f % BASE_36]);
    }
    return layout;
}

// The check behind the workloads' answers: a mismatch throws, so a server that answers wrongly
// yields no result rather than a fast one.
void expect(bool holds, const std::string& what) {
    if (!holds) {
        throw std::runtime_error("wrong answer: " + what);
    }
}

// Reads a file of the server's root from the host side, while it runs.
std::vector<uint8_t> read_host_file(const server_process& server, const std::string& path) {
    // host_path() turns a path as the server sees it into one this process can open. Reading the
    // file directly keeps the check independent of the server's own read requests.
    std::ifstream in(server.host_path(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path + " in the server's root");
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string mib(uint64_t bytes) {
    // Whole MiB are shown as such, other sizes in KiB rounded down: 67108864 gives "64 MiB",
    // 524288 gives "512 KiB".
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                  : std::to_string(bytes >> 10) + " KiB";
}

// The measured section of every workload: the meter around `body`, which
// returns the units it served; the requests are those the service sent.
template <typename Body> workload_result measure(file_service& service, meter& m, Body body) {
    workload_result result;
    // The counter is read before the meter starts and again after it stops, so reading it isn't
    // measured. Requests made outside `body`, such as opening and closing a file, count in neither
    // the time nor the requests.
    const uint64_t first = service.requests();
    m.start();
    result.units = body();
    m.stop();
    result.requests = service.requests() - first;
    return result;
}

std::string write_tree(const tree_layout& layout) {
    // The directories of the layout aren't created on their own: write_pattern_file makes the
    // parents of each file. This works because both layouts put files at the bottom of their
    // directories.
    for (const std::string& file : layout.files) {
        if (std::string error = write_pattern_file(TREE_DIR + "/" + file, TREE_FILE_BYTES);
            !error.empty()) {
            return error;
        }
    }
    return {};
}

// The measured remove of a tree laid out as `layout`, and the check that the
// named directory stays, empty.
workload_result remove_tree_of(file_service& service, meter& m, const server_process& server,
                               const tree_layout& layout) {
    const workload_result result = measure(service, m, [&] {
        service.remove_contents(TREE_DIR, layout);
        // The units are files, though directories are removed as well; their cost is thus spread
        // over the files.
        return uint64_t{layout.files.size()};
    });
    struct stat st {};
    expect(stat(server.host_path(TREE_DIR).c_str(), &st) == 0 && S_ISDIR(st.st_mode),
           "the tree's directory is gone");
    // Relies on the Unix convention that a directory has 2 links plus one for the ".." of each
    // direct subdirectory. A count of 5 would thus mean 3 directories left.
    expect(st.st_nlink == 2,
           "the tree still holds " + std::to_string(st.st_nlink - 2) + " directories");
    for (const std::string& directory : layout.directories) {
        // A file can't outlive its directory, so a directory that is gone proves its files are
        // gone too.
        expect(access(server.host_path(TREE_DIR + "/" + directory).c_str(), F_OK) != 0,
               "directory " + directory + " remains");
    }
    return result;
}

// What a workload is, given its size (bytes, a count, entries or files):
// every function of a row takes that size.
struct workload_row {
    const char* kind;
    const char* unit;
    const char* units;
    bool disk_root;
    bool sized_id; // the id names the size: "list-1000"
    // Picks this row's sizes out of the configuration; a row with several sizes yields as many
    // workloads.
    std::vector<uint64_t> (*sizes)(const workload_sizes&);
    std::string (*title)(uint64_t size);
    // Builds the fixture and returns an error text, empty on success. It must get the same size as
    // `run`, which checks the answers against that fixture.
    std::string (*prepare)(uint64_t size);
    // Does the measured work and verifies it. The lambdas in the table capture nothing, which is
    // what lets them convert to these plain function pointers.
    workload_result (*run)(file_service&, meter&, const server_process&, uint64_t size);
};

using sizes_list = std::vector<uint64_t>;

// The rows are in the report's order; each size a row is given makes one
// workload.
const workload_row ROWS[] = {
    {"read", "read", "reads", false, false,
     [](const workload_sizes& s) { return sizes_list{s.bulk_bytes}; },
     [](uint64_t bytes) { return "bulk read " + mib(bytes) + ", 1486-byte reads"; },
     [](uint64_t bytes) { return write_pattern_file(READ_FILE, bytes); },
     [](file_service& service, meter& m, const server_process&, uint64_t bytes) {
         // Opened before and closed after the measured section, so the figures cover just the
         // reads.
         const int handle = service.open_file(READ_FILE, false);
         const workload_result result =
             measure(service, m, [&] { return read_pattern(service, handle, bytes); });
         service.close_file(handle);
         return result;
     }},
    {"write", "write", "writes", false, false,
     [](const workload_sizes& s) { return sizes_list{s.bulk_bytes}; },
     [](uint64_t bytes) { return "bulk write " + mib(bytes) + ", 1486-byte writes"; },
     [](uint64_t) { return make_directories(BASE); },
     [](file_service& service, meter& m, const server_process& server, uint64_t bytes) {
         const int handle = service.open_file(WRITE_FILE, true);
         const workload_result result =
             measure(service, m, [&] { return write_pattern(service, handle, bytes); });
         service.close_file(handle);
         const std::vector<uint8_t> written = read_host_file(server, WRITE_FILE);
         // The size is checked first because the loop below indexes `written` up to `bytes`; a
         // shorter file would be read past its end.
         expect(written.size() == bytes, "written file has " + std::to_string(written.size()) +
                                             " bytes, not " + std::to_string(bytes));
         for (uint64_t i = 0; i < bytes; ++i) {
             expect(written[i] == pattern_byte(i),
                    "written content differs at offset " + std::to_string(i));
         }
         return result;
     }},
    {"fsize", "request", "requests", false, false,
     [](const workload_sizes& s) { return sizes_list{s.fsize_count}; },
     [](uint64_t count) {
         return "fsize of an open descriptor x" + std::to_string(count) + " (sftp: FSTAT)";
     },
     [](uint64_t) { return write_pattern_file(SMALL_FILE, SMALL_FILE_BYTES); },
     [](file_service& service, meter& m, const server_process&, uint64_t count) {
         const int handle = service.open_file(SMALL_FILE, false);
         const workload_result result = measure(service, m, [&] {
             for (uint64_t i = 0; i < count; ++i) {
                 // The answer is checked inside the measured loop; the comparison is the same for
                 // each service, so it doesn't favour one.
                 expect(service.fsize(handle) == SMALL_FILE_BYTES, "fsize");
             }
             return count;
         });
         service.close_file(handle);
         return result;
     }},
    {"stat", "request", "requests", false, false,
     [](const workload_sizes& s) { return sizes_list{s.stat_count}; },
     [](uint64_t count) {
         return "stat of a path x" + std::to_string(count) + ", nothing dirty in the root";
     },
     [](uint64_t) { return write_pattern_file(SMALL_FILE, SMALL_FILE_BYTES); },
     [](file_service& service, meter& m, const server_process&, uint64_t count) {
         // No file is opened here: each request names the path, so the server has to resolve it
         // each time, unlike in the fsize workload.
         return measure(service, m, [&] {
             for (uint64_t i = 0; i < count; ++i) {
                 expect(service.stat_size(SMALL_FILE) == SMALL_FILE_BYTES, "stat size");
             }
             return count;
         });
     }},
    {"stat-dirty", "request", "requests", true, false,
     [](const workload_sizes& s) { return sizes_list{s.dirty_bytes}; },
     [](uint64_t bytes) {
         return "first stat after " + mib(bytes) + " written, unsynced, disk-backed root";
     },
     [](uint64_t bytes) {
         // The small file is the one asked about; the large one exists just to leave unwritten
         // data behind. Both are prepared before the meter starts.
         if (std::string error = write_pattern_file(SMALL_FILE, SMALL_FILE_BYTES); !error.empty()) {
             return error;
         }
         return write_pattern_file(DIRTY_FILE, bytes);
     },
     [](file_service& service, meter& m, const server_process&, uint64_t) {
         return measure(service, m, [&] {
             expect(service.stat_size(SMALL_FILE) == SMALL_FILE_BYTES, "stat size");
             // One unit whatever the size: the size says how much data is dirty, not how many
             // requests are made. A second stat might find the data already written back, so it
             // isn't repeated.
             return uint64_t{1};
         });
     }},
    {"list", "entry", "entries", false, true,
     [](const workload_sizes& s) { return s.list_entries; },
     [](uint64_t entries) { return "listing walk of " + std::to_string(entries) + " entries"; },
     [](uint64_t entries) {
         for (uint64_t i = 0; i < entries; ++i) {
             if (std::string error =
                     write_pattern_file(LIST_DIR + "/" + entry_name(i), i % LIST_SIZE_MODULUS);
                 !error.empty()) {
                 return error;
             }
         }
         // Spelled out as std::string, not {}, because the lambda's return type is deduced and
         // must match the `error` returned above.
         return std::string();
     },
     [](file_service& service, meter& m, const server_process&, uint64_t entries) {
         // Declared outside the measured lambda so that the names survive it and the checks below
         // stay out of the time.
         std::vector<listed_entry> listed;
         const workload_result result = measure(service, m, [&] {
             listed = service.list(LIST_DIR);
             return uint64_t{listed.size()};
         });
         std::map<std::string, uint64_t> seen;
         for (const listed_entry& entry : listed) {
             // emplace() reports false when the name is already present, which catches a server
             // that repeats an entry, for instance across two batches.
             expect(seen.emplace(entry.name, entry.size).second,
                    "entry listed twice: " + entry.name);
         }
         // With duplicates excluded, the right count together with each expected name being found
         // proves the listing is exact: an extra entry would raise the count or push out an
         // expected one.
         expect(seen.size() == entries, "listed " + std::to_string(seen.size()) + " of " +
                                            std::to_string(entries) + " entries");
         for (uint64_t i = 0; i < entries; ++i) {
             const auto found = seen.find(entry_name(i));
             // Must precede the next line: it throws when the name is missing, so `found` is never
             // dereferenced at end().
             expect(found != seen.end(), "entry missing: " + entry_name(i));
             expect(found->second == i % LIST_SIZE_MODULUS, "size of " + entry_name(i));
         }
         return result;
     }},
    {"remove", "file", "files", false, true, [](const workload_sizes& s) { return s.remove_files; },
     [](uint64_t files) {
         return "remove of a tree of " + std::to_string(files) + " files in " +
                std::to_string(layout_for(files).directories.size()) + " directories";
     },
     [](uint64_t files) { return write_tree(layout_for(files)); },
     [](file_service& service, meter& m, const server_process& server, uint64_t files) {
         // The layout is computed again rather than kept from the preparation; it depends on
         // `files` alone, so both calls give the same tree.
         return remove_tree_of(service, m, server, layout_for(files));
     }},
    // The cost of depth: the same files at the bottom of a deeper chain.
    {"remove-deep", "file", "files", false, true,
     [](const workload_sizes& s) { return s.remove_depths; },
     [](uint64_t depth) {
         return "remove of " + std::to_string(DEEP_TREE_FILES) + " files at depth " +
                std::to_string(depth);
     },
     [](uint64_t depth) { return write_tree(deep_layout_for(depth)); },
     [](file_service& service, meter& m, const server_process& server, uint64_t depth) {
         // The size is the depth here, while the number of files stays at DEEP_TREE_FILES, so
         // differences between rows come from the path length and the extra directories.
         return remove_tree_of(service, m, server, deep_layout_for(depth));
     }},
};

} // namespace

uint64_t read_pattern(file_service& service, int handle, uint64_t bytes) {
    uint8_t chunk[CHUNK_BYTES];
    uint8_t expected[CHUNK_BYTES];
    uint64_t offset = 0;
    // Counting starts at 1 so the final empty read, which is also a request, is included. For 64
    // MiB in full 1486-byte chunks that is 45161 reads with data and one without, 45162 in all.
    for (uint64_t reads = 1;; ++reads) {
        const size_t got = service.read(handle, offset, chunk, CHUNK_BYTES);
        if (got == 0) {
            // The end of the file is found by asking, not assumed from `bytes`, so a file that
            // ends early or runs on fails here.
            expect(offset == bytes,
                   "read " + std::to_string(offset) + " of " + std::to_string(bytes) + " bytes");
            return reads;
        }
        fill_pattern(expected, offset, got);
        // Compares `got` bytes, not a whole chunk: a short read is accepted, and the next one
        // continues right after it.
        expect(memcmp(chunk, expected, got) == 0,
               "read content differs at offset " + std::to_string(offset));
        offset += got;
    }
}

uint64_t write_pattern(file_service& service, int handle, uint64_t bytes) {
    uint8_t chunk[CHUNK_BYTES];
    uint64_t writes = 0;
    for (uint64_t offset = 0; offset < bytes; offset += CHUNK_BYTES, ++writes) {
        // The last chunk carries the rest: for 64 MiB it is 1104 bytes, the 45161st write. With
        // `bytes` 0 nothing is written and 0 is returned.
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(CHUNK_BYTES, bytes - offset));
        fill_pattern(chunk, offset, count);
        service.write(handle, offset, chunk, count);
    }
    return writes;
}

std::string count_of(uint64_t count, const workload& w) {
    // Just 1 takes the singular, so zero reads as "0 files".
    return std::to_string(count) + " " + (count == 1 ? w.unit : w.units);
}

std::vector<workload> make_workloads(const workload_sizes& sizes) {
    std::vector<workload> all;
    for (const workload_row& row : ROWS) {
        for (const uint64_t size : row.sizes(sizes)) {
            workload w;
            w.kind = row.kind;
            // Rows that may have several sizes put the size in the id to keep the ids apart, as in
            // "remove-1000"; the others use the bare kind, such as "read".
            w.id = row.sized_id ? w.kind + "-" + std::to_string(size) : w.kind;
            w.title = row.title(size);
            w.unit = row.unit;
            w.units = row.units;
            w.disk_root = row.disk_root;
            // `row` may be captured by reference because ROWS has static storage and outlives the
            // workloads; `size` is a loop variable and must be copied.
            w.prepare = [&row, size] { return row.prepare(size); };
            w.run = [&row, size](file_service& service, meter& m, const server_process& server) {
                return row.run(service, m, server, size);
            };
            all.push_back(std::move(w));
        }
    }
    return all;
}

} // namespace bench
