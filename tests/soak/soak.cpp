// SPDX-License-Identifier: MIT
// remotefs-soak: one daemon, in a throw-away root, fed a long run of mixed
// requests (open/close churn, reads, writes, seeks, truncations, listing
// walks, removes of trees, moves, queries). Every reply is checked as it
// comes; files written are read back and compared. The daemon's open
// descriptors and resident memory are taken after the first 10,000 requests
// and again at the end, both times with nothing held open for the client:
// they must be equal.
//
// Usage: remotefs-soak [--quick] [--requests N] [--seed S] [--daemon PATH]
//   default 1,000,000 requests; --quick runs 50,000 (the CI form).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer/client.h"
#include "peer/protocol_error.h"
#include "protocol/protocol.h"
#include "sandbox/daemon_session.h"

namespace {

constexpr uint64_t FULL_REQUESTS = 1000000;
constexpr uint64_t QUICK_REQUESTS = 50000;
// Whatever the daemon gains up to this count belongs to the baseline; the final comparison covers
// only what comes after it.
constexpr uint64_t BASELINE_AFTER = 10000;
// The daemon's log is kept by the session; dropped this often so a long run
// does not hold all of it.
constexpr uint64_t LOG_DROP_EVERY = 20000;
// Keep this above HELD_LIMIT: with 12 files and at most 8 descriptors held, at least 4 files are
// free for the steps that skip held files (rewrite, move, truncate).
constexpr int FILES = 12;     // the files the churn works on
constexpr int HELD_LIMIT = 8; // descriptors held open at once, at most
constexpr const char SOAK_DIR[] = "/cache/ufs/soak";

struct options {
    uint64_t requests = FULL_REQUESTS;
    // With a fixed default, two runs without --seed draw the same sequence of requests.
    uint32_t seed = 1;
    std::string daemon = REMOTEFS_DAEMON_PATH;
};

// Arguments are taken left to right and a later one wins: "--quick --requests 30000" runs 30,000,
// the reverse order 50,000. Bad input throws, which main turns into a message and status 1.
options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. Call it once per
        // option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--quick") {
            o.requests = QUICK_REQUESTS;
        } else if (arg == "--requests") {
            o.requests = std::stoull(value());
        } else if (arg == "--seed") {
            o.seed = static_cast<uint32_t>(std::stoul(value()));
        } else if (arg == "--daemon") {
            o.daemon = value();
        } else {
            throw std::invalid_argument("unknown argument " + arg +
                                        " (usage: remotefs-soak [--quick] [--requests N] "
                                        "[--seed S] [--daemon PATH])");
        }
    }
    // Twice the baseline count leaves at least as many requests after the baseline as before it,
    // and ensures that the main loop reaches the point where the baseline is taken.
    if (o.requests < 2 * BASELINE_AFTER) {
        throw std::invalid_argument("at least " + std::to_string(2 * BASELINE_AFTER) +
                                    " requests are needed");
    }
    return o;
}

struct footprint {
    size_t descriptors = 0;
    long resident_kib = 0;
};

// Reads the process's entries in /proc from outside, so the directory stream opened here is not
// counted among its descriptors.
footprint measure(pid_t pid) {
    footprint f;
    const std::string proc = "/proc/" + std::to_string(pid);
    DIR* fds = opendir((proc + "/fd").c_str());
    if (fds == nullptr) {
        throw std::runtime_error("cannot list " + proc + "/fd");
    }
    while (const dirent* entry = readdir(fds)) {
        // Adds 1 for each numbered entry and 0 for "." and "..".
        f.descriptors += entry->d_name[0] != '.';
    }
    closedir(fds);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops
            // before the unit, so "VmRSS:   1234 kB" gives 1234.
            f.resident_kib = std::stol(line.substr(6));
        }
    }
    return f;
}

// The exception leaves the whole run through main's catch, so the first mismatch ends the soak
// with status 1.
[[noreturn]] void wrong(uint64_t request, const std::string& what) {
    throw std::runtime_error("request " + std::to_string(request) + ": " + what);
}

// Drives the daemon through the client while keeping a model of what each file must hold (sizes_,
// generation_) and which descriptors are open (held_). Each step changes the daemon and the model
// together, so a later step can check any reply against the model. Call prepare() once before the
// first step().
class soak {
  public:
    soak(peer::client& client, uint32_t seed) : client_(client), random_(seed) {}

    uint64_t requests() const { return client_requests_; }

    void prepare() {
        // The parent, /cache/ufs, is not made here; it is one of the storage roots the daemon
        // creates at start-up.
        expect(counted(client_.mkdir(SOAK_DIR)).ok(), "mkdir " + dir());
        for (int i = 0; i < FILES; ++i) {
            // Nothing is held yet, so no rewrite is skipped and every file exists before a step
            // opens, moves or queries it.
            rewrite_file(i);
        }
    }

    // One group of requests that belong together.
    void step() {
        // Churn and reads of held files each get two chances in ten, the other groups one. A group
        // may make no request at all, when it picks a held file, or more than ten. Adding or
        // reordering draws from random_ changes the run that a given seed produces.
        switch (random_() % 10) {
        case 0:
        case 1:
            churn();
            break;
        case 2:
        case 3:
            read_held();
            break;
        case 4:
            rewrite_file(static_cast<int>(random_() % FILES));
            break;
        case 5:
            walk();
            break;
        case 6:
            tree_and_remove();
            break;
        case 7:
            queries();
            break;
        case 8:
            move_back_and_forth();
            break;
        default:
            seek_and_truncate();
            break;
        }
    }

    // Leaves the daemon holding nothing for the client: no descriptor, no walk.
    void quiesce() {
        // Closing descriptors is enough, because walk() does not return normally before the end of
        // its listing. These closes count as requests too.
        while (!held_.empty()) {
            close_one(0);
        }
    }

  private:
    // Ties an open descriptor to the file it reads, so the expected content can be looked up. One
    // file may be held several times.
    struct held_file {
        int32_t fd;
        int index;
    };

    std::string dir() const { return SOAK_DIR; }
    std::string file(int index) const { return dir() + "/f" + std::to_string(index); }

    void expect(bool condition, const std::string& what) {
        // The condition's client call has already been counted by now, so the number reported is
        // that of the failing request, starting at 1.
        if (!condition) {
            wrong(client_requests_, what);
        }
    }

    // Every client call below is one request.
    template <class T> T counted(T reply) {
        // The client call runs before this body, so a call that throws is not counted.
        ++client_requests_;
        return reply;
    }

    std::vector<uint8_t> bytes_for(int index, size_t size) {
        std::vector<uint8_t> out(size);
        for (size_t i = 0; i < size; ++i) {
            // The value wraps at 256: file 2, position 3, generation 1 gives 74 + 21 + 1 = 96. It
            // does not depend on size, so the content of a shortened file is a prefix of the
            // longer one; seek_and_truncate relies on that.
            out[i] = static_cast<uint8_t>(index * 37 + i * 7 + generation_[index]);
        }
        return out;
    }

    void rewrite_file(int index) {
        if (is_held(index)) {
            return; // a reader holds it: its content must stay as modelled
        }
        // A new generation shifts every byte by one, so data left from the previous writing does
        // not pass for the new content.
        ++generation_[index];
        // From 0 to one byte less than four packets, hence at most four writes; size 0 makes none
        // and leaves an empty file.
        const size_t size = random_() % (4 * RFS_MAX_PACKET_DATA);
        const std::vector<uint8_t> content = bytes_for(index, size);
        const int32_t fd = counted(client_.open(file(index), O_RDWR | O_CREAT | O_TRUNC, 0600));
        expect(fd >= 0, "open for writing " + file(index));
        for (size_t at = 0; at < size; at += RFS_MAX_PACKET_DATA) {
            // Full packets first, then the remainder: two and a half packets of content go out as
            // two full writes and one half.
            const size_t count = std::min<size_t>(RFS_MAX_PACKET_DATA, size - at);
            const auto written = counted(client_.write(fd, content.data() + at, count));
            expect(written.ok() && written.value == static_cast<int32_t>(count), "write");
        }
        expect(counted(client_.fsize(fd)).value == static_cast<int32_t>(size), "fsize");
        expect(counted(client_.close(fd)).ok(), "close");
        // Set only once the file is written and closed; read_held, queries and seek_and_truncate
        // take this as the true size.
        sizes_[index] = size;
    }

    bool is_held(int index) const {
        for (const held_file& h : held_) {
            if (h.index == index) {
                return true;
            }
        }
        return false;
    }

    void close_one(size_t at) {
        expect(counted(client_.close(held_[at].fd)).ok(), "close of a held descriptor");
        held_.erase(held_.begin() + static_cast<long>(at));
    }

    void churn() {
        // Makes exactly one request: a close at the limit, an open when nothing is held, otherwise
        // either with equal chance. The test for an empty list also keeps the modulo below from
        // dividing by zero.
        if (held_.size() >= HELD_LIMIT || (!held_.empty() && random_() % 2 == 0)) {
            close_one(random_() % held_.size());
            return;
        }
        const int index = static_cast<int>(random_() % FILES);
        const int32_t fd = counted(client_.open(file(index), O_RDONLY, 0));
        expect(fd >= 0, "open of " + file(index));
        held_.push_back({fd, index});
    }

    void read_held() {
        if (held_.empty()) {
            churn();
            return;
        }
        const held_file& h = held_[random_() % held_.size()];
        const size_t size = sizes_[h.index];
        // Stays below size, so a non-empty file has at least one byte left to read; an empty file
        // is read from 0.
        const size_t from = size == 0 ? 0 : random_() % size;
        expect(counted(client_.lseek(h.fd, static_cast<int32_t>(from), SEEK_SET)).value ==
                   static_cast<int32_t>(from),
               "lseek");
        const auto got =
            counted(client_.read(h.fd, static_cast<uint32_t>(1 + random_() % RFS_MAX_PACKET_DATA)));
        expect(got.ok(), "read");
        const std::vector<uint8_t> content = bytes_for(h.index, size);
        // A short read is accepted, but not an empty one unless the file is empty. The length test
        // must precede std::equal, which would otherwise run past content: with size 100 and from
        // 90, at most 10 bytes may come back.
        expect((size == 0 || !got.value.empty()) && got.value.size() <= size - from &&
                   std::equal(got.value.begin(), got.value.end(),
                              content.begin() + static_cast<long>(from)),
               "read back differs from what was written to " + file(h.index));
    }

    void walk() {
        size_t entries = 0;
        for (;;) {
            const auto next = counted(client_.list_next(dir()));
            expect(next.ok(), "list of " + dir());
            if (next.value.end_of_walk()) {
                break;
            }
            ++entries;
            // The 12 files plus "tree", which stays once tree_and_remove has run, make 13 names.
            // The limit of 14 turns an endless listing into a failure at the 15th entry.
            expect(entries <= FILES + 2, "the walk of " + dir() + " does not end");
        }
        expect(entries >= FILES, "the walk of " + dir() + " missed entries");
    }

    void tree_and_remove() {
        const std::string tree = dir() + "/tree";
        // Only the first run has to create the tree; the remove below takes its contents and
        // leaves the directory itself.
        if (!counted(client_.find(tree)).ok()) {
            expect(counted(client_.mkdir(tree)).ok(), "mkdir " + tree);
        }
        // Succeeds on later runs only because the previous remove took "sub" away with the file in
        // it.
        expect(counted(client_.mkdir(tree + "/sub")).ok(), "mkdir " + tree + "/sub");
        for (const std::string& leaf : {tree + "/a", tree + "/sub/b"}) {
            const int32_t fd = counted(client_.open(leaf, O_WRONLY | O_CREAT, 0600));
            expect(fd >= 0, "create " + leaf);
            expect(counted(client_.write(fd, std::vector<uint8_t>{'x'})).ok(), "write " + leaf);
            expect(counted(client_.close(fd)).ok(), "close " + leaf);
        }
        expect(counted(client_.remove(tree + "/*")).ok(), "remove " + tree + "/*");
        expect(!counted(client_.find(tree + "/sub")).ok(), "remove left " + tree + "/sub");
    }

    void queries() {
        const int index = static_cast<int>(random_() % FILES);
        // Held files may be queried as well, since no step changes the size of a file while it is
        // held.
        expect(counted(client_.path_fsize(file(index))).value ==
                   static_cast<int32_t>(sizes_[index]),
               "path fsize of " + file(index));
        expect(counted(client_.stat(file(index))).value.size == sizes_[index], "stat");
        expect(counted(client_.statfs(dir())).ok(), "statfs");
        expect(!counted(client_.find(dir() + "/missing")).ok(), "find of a missing path");
        expect(counted(client_.chdir(dir())).ok(), "chdir");
    }

    void move_back_and_forth() {
        const int index = static_cast<int>(random_() % FILES);
        if (is_held(index)) {
            return;
        }
        const std::string aside = file(index) + ".moved";
        expect(counted(client_.move(file(index), aside)).ok(), "move " + file(index));
        // Moving back within the same step keeps the names that walk() counts and the other steps
        // open; size and content do not change, so the model needs no update.
        expect(counted(client_.move(aside, file(index))).ok(), "move back " + file(index));
    }

    void seek_and_truncate() {
        const int index = static_cast<int>(random_() % FILES);
        if (is_held(index)) {
            return;
        }
        const int32_t fd = counted(client_.open(file(index), O_RDWR, 0));
        expect(fd >= 0, "open for truncating " + file(index));
        // Rounds down: 101 bytes become 50, and the seek to the end must then return 50. An empty
        // file stays at 0.
        const size_t cut = sizes_[index] / 2;
        expect(counted(client_.ftrunc(fd, static_cast<int32_t>(cut))).ok(), "ftrunc");
        expect(counted(client_.lseek(fd, 0, SEEK_END)).value == static_cast<int32_t>(cut),
               "lseek to the end");
        expect(counted(client_.flush(fd)).ok(), "flush");
        expect(counted(client_.close(fd)).ok(), "close");
        // The generation stays as it is, because the remaining bytes are still the ones bytes_for
        // gives for the shorter size.
        sizes_[index] = cut;
    }

    // Not owned; the client must outlive this object.
    peer::client& client_;
    std::mt19937 random_;
    uint64_t client_requests_ = 0;
    std::vector<held_file> held_;
    size_t sizes_[FILES] = {};
    int generation_[FILES] = {};
};

} // namespace

int main(int argc, char** argv) {
    try {
        const options o = parse(argc, argv);
        sandbox::session_options session_options;
        session_options.daemon_path = o.daemon;
        // Declared before the client, whose channel and idle hook refer to it, so that it is
        // destroyed after it.
        sandbox::daemon_session session(session_options);
        peer::client client(session.channel());
        client.set_idle_hook([&session] { session.stdout_text(); });
        soak run(client, o.seed);

        const auto start = std::chrono::steady_clock::now();
        run.prepare();
        footprint baseline;
        bool have_baseline = false;
        uint64_t next_log_drop = LOG_DROP_EVERY;
        // Checked between groups, so the total may pass the requested number by part of a group,
        // and the final quiesce adds its closes.
        while (run.requests() < o.requests) {
            run.step();
            if (!have_baseline && run.requests() >= BASELINE_AFTER) {
                // Must come before measure(): up to 8 descriptors held for the client would
                // otherwise count in the baseline. The same pair is repeated at the end.
                run.quiesce();
                baseline = measure(session.daemon_pid());
                have_baseline = true;
            }
            if (run.requests() >= next_log_drop) {
                session.clear_logs();
                next_log_drop += LOG_DROP_EVERY;
            }
        }
        run.quiesce();
        const footprint end = measure(session.daemon_pid());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reached only if no check threw. The figures are printed before the comparison, so a
        // failing run shows them too.
        printf("remotefs-soak: %llu requests in %.1f s (%.0f/s), every reply well-formed and as "
               "expected\n",
               static_cast<unsigned long long>(run.requests()), seconds,
               static_cast<double>(run.requests()) / seconds);
        printf("remotefs-soak: daemon descriptors %zu after %llu requests, %zu at the end; "
               "VmRSS %ld kB, %ld kB\n",
               baseline.descriptors, static_cast<unsigned long long>(BASELINE_AFTER),
               end.descriptors, baseline.resident_kib, end.resident_kib);
        // An exact match is required, with no tolerance: one descriptor or one kB of difference
        // gives status 1.
        if (end.descriptors != baseline.descriptors || end.resident_kib != baseline.resident_kib) {
            fprintf(stderr, "remotefs-soak: the daemon's descriptors or memory grew\n");
            return 1;
        }
        if (!session.running()) {
            fprintf(stderr, "remotefs-soak: the daemon exited\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& failure) {
        fprintf(stderr, "remotefs-soak: %s\n", failure.what());
        return 1;
    }
}
