// SPDX-License-Identifier: MIT
// remotefs-bench: runs morvash-remotefs, the floor server and sftp-server
// side by side, each in a throw-away root with its channel on a raw pty, and
// prints one report. --quick runs small sizes and only checks that every
// server answered every request correctly; it never judges speed.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "bench/report.h"
#include "bench/servers.h"
#include "bench/workloads.h"

// Turns the command line into a set of selected workloads and servers, runs them in several passes
// and gathers the figures into one report_data. main fills in default paths, lets CLI11 overwrite
// them and calls run_bench, which checks the server binaries before it measures anything. Timing
// comes first, then allocation counts, then the strace and callgrind passes, then binary sizes,
// and the report is printed last. A run that fails is kept as a line in data.failures while the
// other runs go on, and it turns the exit status to 1. Setup errors are thrown instead and end the
// program through main's catch.
extern char** environ;

namespace bench {
namespace {

struct options {
    bool quick = false;
    bool instructions = false;
    bool syscalls = true;
    bool allocations = true;
    // Zero or less means not chosen: run_bench then takes 1 run with --quick and 5 without.
    int repeat = 0;
    // Empty lists mean no restriction, here for workloads and below for servers.
    std::vector<std::string> only;
    std::vector<std::string> servers;
    std::string output;
    server_paths paths;
};

workload_sizes quick_sizes() {
    workload_sizes s;
    s.bulk_bytes = 256 << 10;
    s.fsize_count = 200;
    s.stat_count = 50;
    s.dirty_bytes = 1 << 20;
    s.list_entries = {100, 1000};
    s.remove_files = {100, 1000};
    s.remove_depths = {1, 115};
    return s;
}

// Two sizes of each workload for the tools, whose figures are differences.
workload_sizes tool_sizes(bool quick, bool large) {
    // Fields not set here keep the defaults of workload_sizes.
    workload_sizes s;
    s.bulk_bytes = quick ? (large ? 512 << 10 : 128 << 10) : (large ? 4 << 20 : 1 << 20);
    s.fsize_count = quick ? (large ? 400 : 100) : (large ? 5000 : 1000);
    s.stat_count = quick ? (large ? 100 : 25) : (large ? 1000 : 200);
    s.dirty_bytes = 1 << 20;
    // One entry for either size: the small and the large workload lists are later paired by
    // position, so both calls have to give the same kinds in the same order.
    s.list_entries = {quick ? (large ? 400u : 100u) : (large ? 10000u : 1000u)};
    s.remove_files = {quick ? (large ? 400u : 100u) : (large ? 10000u : 1000u)};
    // The tools' figures are differences between two sizes of one kind; the
    // depth workloads all remove the same number of files.
    s.remove_depths = {};
    return s;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    return text;
}

std::string machine_line() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // The line reads "model name", a tab, then ": " and the model, so the text starts two
        // characters after the colon. Processors are listed one by one, and the first stands for
        // them all. Without such a line the text stays "unknown processor".
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    // Zeroed first, so that a failing uname leaves an empty release string and not stray bytes.
    utsname names{};
    uname(&names);
    return "Machine: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " x " + model +
           ", Linux " + names.release + ".";
}

bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// Runs a command found through PATH, with this process's environment, and waits for it. Returns
// its exit status, or -1 if it could not be spawned or was ended by a signal, so a caller need
// only compare with 0.
int run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // posix_spawnp wants char* but does not change the strings. The pointers borrow from argv,
        // which outlives the call, and the array must end with a null pointer.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be examined counts as 0 bytes, so the report still gets an entry for it.
uint64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string self_directory() {
    char path[4096];
    // readlink does not end the text with a null byte, so the string below is built from the
    // returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    const std::string exe(path, static_cast<size_t>(length));
    return exe.substr(0, exe.rfind('/'));
}

bool selected(const std::vector<std::string>& only, const workload& w) {
    if (only.empty()) {
        return true;
    }
    for (const std::string& name : only) {
        // Exact match on either name: with --only, "list" takes the whole kind and "list-1000"
        // just the workload with that id.
        if (name == w.id || name == w.kind) {
            return true;
        }
    }
    return false;
}

// Keeps the order given, which is also the order of the runs within a round. Duplicates are kept
// too, so a server named twice runs twice in each round. An unknown name throws before anything
// has been run.
std::vector<server_kind> chosen_servers(const std::vector<std::string>& names) {
    if (names.empty()) {
        return {std::begin(ALL_SERVERS), std::end(ALL_SERVERS)};
    }
    std::vector<server_kind> servers;
    for (const std::string& name : names) {
        if (name == "daemon" || name == "morvash-remotefs") {
            servers.push_back(server_kind::daemon);
        } else if (name == "floor") {
            servers.push_back(server_kind::floor);
        } else if (name == "sftp" || name == "sftp-server") {
            servers.push_back(server_kind::sftp);
        } else if (name == "floor-no-sync") {
            servers.push_back(server_kind::floor_without_sync);
        } else {
            throw std::runtime_error("unknown server " + name +
                                     " (daemon, floor, sftp, floor-no-sync)");
        }
    }
    return servers;
}

void progress(const std::string& line) {
    // Goes to stderr, so that stdout carries the report alone and can be redirected.
    std::cerr << "bench: " << line << std::endl;
}

std::string describe_failure(const run_record& run, const std::string& what) {
    std::string text = what + " / " + server_label(run.server) + ": " + run.failure;
    if (!run.stderr_text.empty()) {
        // Keeps the last 300 characters, where the final error message is likeliest to be: of 1000
        // characters, substr starts at 700. Line breaks become spaces so that a failure stays on
        // one line in the list.
        std::string tail =
            run.stderr_text.substr(run.stderr_text.size() > 300 ? run.stderr_text.size() - 300 : 0);
        for (char& c : tail) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        text += " (stderr: " + tail + ")";
    }
    return text;
}

// The table of strace -c: "% time seconds usecs/call calls [errors] syscall".
std::map<std::string, double> parse_strace(const std::string& text) {
    std::map<std::string, double> calls;
    std::istringstream lines(text);
    // The text is the server's whole stderr, so rows count only between a header and its "total"
    // line. A later header opens the table again, and its calls are added to the same names.
    bool in_table = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("% time") != std::string::npos) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("---", 0) == 0 || line.rfind("------", 0) == 0) {
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        for (std::string token; fields >> token;) {
            tokens.push_back(token);
        }
        // A row without errors has five fields and one with errors has six, so the name is taken
        // from the end and the calls from index 3. "42.10 0.000210 3 70 read" adds 70 to read. The
        // "total" row must not be stored as if it were a system call.
        if (tokens.size() < 5 || tokens.back() == "total") {
            if (!tokens.empty() && tokens.back() == "total") {
                in_table = false;
            }
            continue;
        }
        // A line whose fourth field is not a number is no table row and is passed over.
        try {
            calls[tokens.back()] += std::stod(tokens[3]);
        } catch (const std::exception&) {
        }
    }
    return calls;
}

// callgrind's closing line "Collected : <Ir>".
double parse_callgrind(const std::string& text) {
    // Searches from the end, so the last such line wins if there are several. The 11 added below
    // is the length of "Collected :", and stod skips the blanks after it. The -1 tells the caller
    // that there was no figure.
    const size_t at = text.rfind("Collected :");
    if (at == std::string::npos) {
        return -1;
    }
    return std::stod(text.substr(at + 11));
}

// Returns 0 if data.failures is still empty at the end and 1 otherwise; throws if a server binary
// is not executable or the output file cannot be written.
int run_bench(const options& opts) {
    const std::vector<server_kind> servers = chosen_servers(opts.servers);
    // Checked for the chosen servers before the first run, so that a missing binary does not show
    // up only after minutes of measuring. floor_without_sync falls to the last branch and shares
    // the floor server's path.
    for (server_kind server : servers) {
        const std::string& path = server == server_kind::daemon ? opts.paths.daemon
                                  : server == server_kind::sftp ? opts.paths.sftp_server
                                                                : opts.paths.floor;
        if (!executable(path)) {
            throw std::runtime_error(
                "no executable " + std::string(server_label(server)) + " at " + path +
                (server == server_kind::sftp ? " (apt-get install openssh-sftp-server)"
                                             : " (build it first: bench/run)"));
        }
    }
    report_data data;
    data.quick = opts.quick;
    data.date = today();
    data.machine = machine_line();
    const workload_sizes sizes = opts.quick ? quick_sizes() : workload_sizes{};
    for (workload& w : make_workloads(sizes)) {
        if (selected(opts.only, w)) {
            data.workloads.push_back(std::move(w));
        }
    }
    // An explicit --repeat wins over --quick: "--quick --repeat 3" gives 3 runs.
    const int repeat = opts.repeat > 0 ? opts.repeat : opts.quick ? 1 : 5;

    // Timing: plain servers, no tool in the way. The repeats go round the
    // servers, so that each round meets the machine in the same state.
    for (const workload& w : data.workloads) {
        std::map<server_kind, std::vector<run_record>> runs;
        for (int r = 0; r < repeat; ++r) {
            for (server_kind server : servers) {
                // A server skipped here gets no entry in runs, and therefore none in data.timing
                // for this workload.
                if (!runs_workload(server, w)) {
                    continue;
                }
                run_record run = run_once(server, tool_kind::none, w, opts.paths);
                if (!run.failure.empty()) {
                    data.failures.push_back(describe_failure(run, w.id));
                    progress(data.failures.back());
                } else {
                    progress(w.id + " / " + server_label(server) + " run " + std::to_string(r + 1) +
                             "/" + std::to_string(repeat) + ": " + count_of(run.result.units, w) +
                             " in " +
                             std::to_string(static_cast<double>(run.figures.wall_ns) / 1e9) +
                             " s, " +
                             std::to_string(static_cast<double>(run.figures.cpu_ns) / 1e3 /
                                            static_cast<double>(run.result.units)) +
                             " us CPU per " + w.unit);
                }
                // Failed runs are passed to summarize as well. The move has to come last, because
                // the messages above still read the record.
                runs[server].push_back(std::move(run));
            }
        }
        for (const auto& [server, records] : runs) {
            data.timing[{w.id, server}] = summarize(records);
        }
    }

    auto tool_workloads = [&](bool large) {
        std::vector<workload> chosen;
        for (workload& w :
             make_workloads(opts.quick ? tool_sizes(true, large) : tool_sizes(false, large))) {
            // Works on kinds and ids alike, but stat-dirty is left out of the tool passes whatever
            // --only says.
            if (w.kind != "stat-dirty" && selected(opts.only, w)) {
                chosen.push_back(std::move(w));
            }
        }
        return chosen;
    };

    if (opts.allocations) {
        // Takes the fixed-count sizes from the tool passes but the list and remove sizes from the
        // timing pass, so those workloads run at the same sizes in both. This also refills
        // remove_depths, which tool_sizes leaves empty.
        workload_sizes alloc_sizes = opts.quick ? quick_sizes() : tool_sizes(false, true);
        alloc_sizes.list_entries = sizes.list_entries;
        alloc_sizes.remove_files = sizes.remove_files;
        alloc_sizes.remove_depths = sizes.remove_depths;
        for (const workload& w : make_workloads(alloc_sizes)) {
            if (w.kind == "stat-dirty" || !selected(opts.only, w)) {
                continue;
            }
            for (server_kind server : servers) {
                // Left out here and in the tool passes even if it was asked for, so this server
                // has timing figures only.
                if (server == server_kind::floor_without_sync) {
                    continue;
                }
                const run_record run = run_once(server, tool_kind::alloc_counter, w, opts.paths);
                if (!run.failure.empty()) {
                    data.failures.push_back(describe_failure(run, w.id + " (allocations)"));
                    progress(data.failures.back());
                    continue;
                }
                const alloc_counts& a = run.figures.allocations;
                const double units = static_cast<double>(run.result.units);
                per_unit figures;
                // Sums malloc, calloc, realloc and aligned calls; frees are not part of it and get
                // their own entry. For example, 3 allocations over 200 units give 0.015.
                figures.counts["all"] = static_cast<double>(a.allocations()) / units;
                figures.counts["malloc"] = static_cast<double>(a.malloc_calls) / units;
                figures.counts["calloc"] = static_cast<double>(a.calloc_calls) / units;
                figures.counts["realloc"] = static_cast<double>(a.realloc_calls) / units;
                figures.counts["aligned"] = static_cast<double>(a.aligned_calls) / units;
                figures.counts["free"] = static_cast<double>(a.free_calls) / units;
                figures.note = std::to_string(a.allocations()) +
                               (a.allocations() == 1 ? " allocation over " : " allocations over ") +
                               count_of(run.result.units, w);
                data.allocations[{w.id, server}] = figures;
                progress(w.id + " / " + server_label(server) + " allocations: " + figures.note);
            }
        }
    }

    // Tools whose totals include start-up: two sizes, and the difference.
    auto differential =
        [&](tool_kind tool, const char* label,
            std::map<std::pair<std::string, server_kind>, per_unit>& into,
            const std::function<std::map<std::string, double>(const run_record&)>& parse) {
            // Each workload is run at both sizes and the counts are subtracted, which cancels what
            // start-up adds to both. With 40 calls at start-up and one per unit, 1000 and 5000
            // units give 1040 and 5040 calls, and 4000 / 4000 is 1 per unit.
            const std::vector<workload> small = tool_workloads(false);
            const std::vector<workload> large = tool_workloads(true);
            for (size_t i = 0; i < small.size() && i < large.size(); ++i) {
                for (server_kind server : servers) {
                    if (server == server_kind::floor_without_sync) {
                        continue;
                    }
                    const run_record a = run_once(server, tool, small[i], opts.paths);
                    const run_record b = run_once(server, tool, large[i], opts.paths);
                    per_unit figures;
                    if (!a.failure.empty() || !b.failure.empty()) {
                        // Names the small run if it failed, otherwise the large one. Without both
                        // there is no difference, so no entry is stored for this pair.
                        const run_record& failed = a.failure.empty() ? b : a;
                        data.failures.push_back(
                            describe_failure(failed, small[i].kind + " (" + label + ")"));
                        progress(data.failures.back());
                        continue;
                    }
                    const std::map<std::string, double> counts_a = parse(a);
                    const std::map<std::string, double> counts_b = parse(b);
                    // Converted before subtracting, so that a larger run with fewer units gives a
                    // negative number, which the check below catches, and not a wrapped one.
                    const double units =
                        static_cast<double>(b.result.units) - static_cast<double>(a.result.units);
                    if (counts_a.empty() || counts_b.empty() || units <= 0) {
                        // The entry is still stored, with a note and no counts, so the report can
                        // tell this from a pair that was not run.
                        figures.note = std::string("no ") + label + " output";
                    } else {
                        double total = 0;
                        for (const auto& [name, count] : counts_b) {
                            // A name seen only in the large run counts as 0 in the small one.
                            const auto before = counts_a.find(name);
                            const double per =
                                (count - (before == counts_a.end() ? 0 : before->second)) / units;
                            // Drops noise and negative differences: one stray call over 4000 units
                            // is 0.00025 and goes, three are 0.00075 and stay. The total adds up
                            // only the names that are kept.
                            if (per > 0.0005) {
                                figures.counts[name] = per;
                                total += per;
                            }
                        }
                        // With a single name, such as callgrind's Ir, a total would only repeat
                        // it.
                        if (figures.counts.size() > 1) {
                            figures.counts["total"] = total;
                        }
                        figures.note = small[i].id + " vs " + large[i].id + ", " +
                                       count_of(b.result.units - a.result.units, small[i]) +
                                       " apart";
                    }
                    // Keyed by kind and not by id, because the figure belongs to two workloads
                    // with different sizes.
                    into[{small[i].kind, server}] = figures;
                    progress(small[i].kind + " / " + server_label(server) + " " + label + " done");
                }
            }
        };

    // The strace pass is skipped with --quick although it is on by default. The callgrind pass is
    // not, and it is what uses the quick branch of tool_sizes.
    if (opts.syscalls && !opts.quick) {
        if (executable("/usr/bin/strace")) {
            differential(tool_kind::strace, "strace", data.syscalls,
                         [](const run_record& run) { return parse_strace(run.stderr_text); });
        } else {
            // A missing tool does not stop the report, but as an entry in failures it makes the
            // exit status 1.
            data.failures.push_back("system calls not counted: /usr/bin/strace is missing");
        }
    }
    if (opts.instructions) {
        if (executable("/usr/bin/valgrind")) {
            differential(tool_kind::callgrind, "callgrind", data.instructions,
                         [](const run_record& run) {
                             std::map<std::string, double> counts;
                             const double ir = parse_callgrind(run.stderr_text);
                             // An empty map, rather than a count of -1, makes the differential
                             // pass note that there was no output.
                             if (ir >= 0) {
                                 counts["Ir"] = ir;
                             }
                             return counts;
                         });
        } else {
            data.failures.push_back("instructions not counted: /usr/bin/valgrind is missing");
        }
    }

    const std::string stripped = opts.paths.scratch + "/morvash-remotefs.stripped";
    // The result is not checked, since the directory may already exist. strip writes to a copy
    // there, so the daemon that was measured stays as it is; if strip fails or is not installed,
    // the stripped size is left out.
    mkdir(opts.paths.scratch.c_str(), 0755);
    if (run_command({"strip", "--strip-all", "-o", stripped, opts.paths.daemon}) == 0) {
        data.binary_sizes["morvash-remotefs (stripped)"] = file_size(stripped);
        unlink(stripped.c_str());
    }
    data.binary_sizes["morvash-remotefs (as built)"] = file_size(opts.paths.daemon);
    data.binary_sizes["sftp-server (as packaged)"] = file_size(opts.paths.sftp_server);

    // Rendered once into a string, so that stdout and the output file get the same text. stdout
    // comes first, so the report is not lost if the file cannot be written.
    std::ostringstream text;
    print_report(text, data);
    std::cout << text.str() << std::flush;
    if (!opts.output.empty()) {
        std::ofstream out(opts.output);
        out << text.str();
        if (!out) {
            throw std::runtime_error("cannot write " + opts.output);
        }
    }
    if (!data.failures.empty()) {
        std::cerr << "remotefs-bench: " << data.failures.size()
                  << " run(s) failed; see Failures above" << std::endl;
        return 1;
    }
    if (opts.quick) {
        std::cerr << "remotefs-bench: every server answered every request correctly" << std::endl;
    }
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv) {
    bench::options opts;
    const std::string here = bench::self_directory();
    // These defaults must be set before parsing, because CLI11 writes to a bound variable only
    // when its option is given.
    opts.paths.daemon = BENCH_DAEMON_PATH;
    opts.paths.floor = BENCH_FLOOR_PATH;
    opts.paths.alloc_counter = BENCH_ALLOC_COUNTER_PATH;
    opts.paths.sftp_server = "/usr/lib/openssh/sftp-server";
    opts.paths.scratch = here + "/scratch";

    CLI::App app{"Benchmarks morvash-remotefs against the floor server and sftp-server."};
    app.add_flag("--quick", opts.quick,
                 "small sizes, one run each; checks answers, never speed (for CI)");
    app.add_flag("--instructions", opts.instructions,
                 "also count user-space instructions per unit with callgrind");
    // The leading "!" makes this a negated flag: giving it sets the variable to false, and leaving
    // it out keeps the default of true.
    app.add_flag("!--no-syscalls", opts.syscalls, "skip the strace section");
    app.add_flag("!--no-allocations", opts.allocations, "skip the allocation section");
    app.add_option("--repeat", opts.repeat, "timing runs per server and workload (5; quick: 1)");
    // The delimiter lets one argument carry several names: "--only read,list" gives two entries.
    app.add_option("--only", opts.only, "workload ids or kinds (read, list, list-1000, ...)")
        ->delimiter(',');
    app.add_option("--servers", opts.servers, "daemon, floor, sftp (default: all)")->delimiter(',');
    app.add_option("--output", opts.output, "also write the report to this file");
    app.add_option("--daemon", opts.paths.daemon, "the morvash-remotefs binary");
    app.add_option("--floor", opts.paths.floor, "the floor server binary");
    app.add_option("--sftp-server", opts.paths.sftp_server, "the sftp-server binary");
    app.add_option("--alloc-counter", opts.paths.alloc_counter, "the allocation-counting preload");
    app.add_option("--scratch", opts.paths.scratch, "host directory for disk-backed roots");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Also reached by --help, which CLI11 raises as a ParseError; exit prints the fitting text
        // and returns 0 for help and a nonzero code for a real error.
        return app.exit(error);
    }
    try {
        return bench::run_bench(opts);
    } catch (const std::exception& error) {
        std::cerr << "remotefs-bench: " << error.what() << std::endl;
        return 1;
    }
}
