// SPDX-License-Identifier: MIT
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace bench {
namespace {

// Boils the bench's raw runs down to medians and writes them out as a Markdown report. summarize
// folds one server's runs on one workload into a summary; print_report then reads those summaries
// and the tool figures out of a report_data, keyed by workload id or kind together with the
// server. Timing lookups go through find_timing, so a workload without a good run ends up as a
// blank or "not measured" cell and not as a zero. Rate and CPU ratios between servers go through
// paired_ratio, which relies on the per-run vectors keeping round order. Sections collect their
// rows in a table first, because column widths depend on all the rows.
constexpr uint64_t MIN_SPLIT_NS = 300'000'000;

// Takes its own copy to sort, so the caller's vector keeps its order. An even count averages the
// two middle values: {4, 1, 3, 2} gives 2.5. An empty input gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// Three significant figures, never in exponent form.
std::string figure(double value) {
    if (value == 0) {
        return "0";
    }
    const double magnitude = value < 0 ? -value : value;
    // The number of decimals follows the size before rounding: 123.4 prints as "123", 12.34 as
    // "12.3", 1.234 as "1.23". Below 1 it stays at three decimals, so 0.0123 prints as "0.012".
    const int decimals = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
    return fixed(value, decimals);
}

// The ratio of two servers' figures: the median of the ratios of each round
// when both ran every round (the machine drifts between rounds more than two
// servers differ within one), else the ratio of the medians.
double paired_ratio(const std::vector<double>& numerators, const std::vector<double>& denominators,
                    double numerator, double denominator) {
    // Index i must stand for the same round in both vectors. With {90, 45, 80} against {100, 50,
    // 100} the round ratios are 0.9, 0.9 and 0.8, so the result is 0.9, where the ratio of the
    // medians would be 80 / 100 = 0.8.
    if (numerators.size() == denominators.size() && !numerators.empty()) {
        std::vector<double> ratios;
        for (size_t i = 0; i < numerators.size(); ++i) {
            // A round with a zero denominator has no ratio and is left out. If that removes all of
            // them, the ratio of the medians below is used.
            if (denominators[i] > 0) {
                ratios.push_back(numerators[i] / denominators[i]);
            }
        }
        if (!ratios.empty()) {
            return median(ratios);
        }
    }
    // 0 stands for "no ratio" here; ratio_text turns it into an empty cell.
    return denominator > 0 ? numerator / denominator : 0;
}

double rate_ratio(const summary& a, const summary& b) {
    return paired_ratio(a.run_rates, b.run_rates, a.units_per_second, b.units_per_second);
}

double cpu_ratio(const summary& a, const summary& b) {
    return paired_ratio(a.run_cpus, b.run_cpus, a.cpu_us_per_unit, b.cpu_us_per_unit);
}

std::string ratio_text(double value) {
    return value > 0 ? fixed(value, 2) : "";
}

// A markdown table whose columns line up in a terminal too.
class table {
  public:
    // The header becomes row 0 and fixes the number of columns. A later row may be shorter, but
    // must not be longer, because print sizes its widths vector by the header and indexes it with
    // each cell's position.
    explicit table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print(std::ostream& out) const {
        std::vector<size_t> widths(rows_[0].size(), 0);
        for (const auto& row : rows_) {
            for (size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], row[i].size());
            }
        }
        // Runs over the columns and not over the row's cells, so a short row is filled up with
        // blank cells and still closes all its columns.
        auto line = [&](const std::vector<std::string>& row) {
            out << "|";
            for (size_t i = 0; i < widths.size(); ++i) {
                const std::string& cell = i < row.size() ? row[i] : std::string();
                out << " " << cell << std::string(widths[i] - cell.size(), ' ') << " |";
            }
            out << "\n";
        };
        line(rows_[0]);
        out << "|";
        for (size_t width : widths) {
            // The extra 2 covers the space that line() puts on either side of a cell, which keeps
            // the dashes level with the rows.
            out << std::string(width + 2, '-') << "|";
        }
        out << "\n";
        for (size_t i = 1; i < rows_.size(); ++i) {
            line(rows_[i]);
        }
    }

  private:
    std::vector<std::vector<std::string>> rows_;
};

// Null both when there is no entry and when the entry has no successful run, so callers can use
// the medians without checking runs. The pointer leads into data's own map and lasts only as long
// as that entry.
const summary* find_timing(const report_data& data, const std::string& id, server_kind server) {
    const auto found = data.timing.find({id, server});
    return found == data.timing.end() || found->second.runs == 0 ? nullptr : &found->second;
}

// known is tested first because callers pass comparisons made on placeholder zeros. With the
// floor's timing absent, cpu is 0 and "cpu <= 1.15" holds, yet the verdict has to be "not
// measured".
std::string verdict(bool known, bool met) {
    return !known ? "not measured" : met ? "met" : "MISSED";
}

void print_targets(std::ostream& out, const report_data& data) {
    out << "\n## Targets\n\n";
    if (data.quick) {
        out << "Not judged: --quick runs sizes too small to say anything about speed.\n";
        return;
    }
    table t({"target", "figure", "verdict"});
    auto timing = [&](const std::string& id, server_kind server) {
        return find_timing(data, id, server);
    };
    // These are looked up as workload ids, not kinds. If such a workload was not timed, its two
    // rows still appear, with an empty figure.
    for (const char* id : {"read", "write"}) {
        const summary* daemon = timing(id, server_kind::daemon);
        const summary* floor = timing(id, server_kind::floor);
        const bool known = daemon != nullptr && floor != nullptr;
        const double rate = known ? rate_ratio(*daemon, *floor) : 0;
        const double cpu = known ? cpu_ratio(*daemon, *floor) : 0;
        t.add({std::string("bulk ") + id + " throughput >= 0.90 x floor",
               known ? fixed(rate, 2) + " x" : "", verdict(known, rate >= 0.90)});
        t.add({std::string("bulk ") + id + " CPU per request <= 1.15 x floor",
               known ? fixed(cpu, 2) + " x" : "", verdict(known, cpu <= 1.15)});
    }
    for (const workload& w : data.workloads) {
        const summary* daemon = timing(w.id, server_kind::daemon);
        const summary* sftp = timing(w.id, server_kind::sftp);
        const bool known = daemon != nullptr && sftp != nullptr;
        const double cpu = known ? cpu_ratio(*daemon, *sftp) : 0;
        // A plain ratio of the two medians: a summary keeps per-run values for rates and CPU only,
        // so there is nothing to pair by round.
        const double rss = known ? daemon->peak_rss_kib / sftp->peak_rss_kib : 0;
        t.add({w.id + ": CPU per " + w.unit + " below sftp-server's",
               known ? fixed(cpu, 2) + " x" : "", verdict(known, cpu < 1.0)});
        t.add({w.id + ": peak RSS below sftp-server's", known ? fixed(rss, 2) + " x" : "",
               verdict(known, rss < 1.0)});
    }
    {
        const auto daemon = data.instructions.find({"read", server_kind::daemon});
        const auto sftp = data.instructions.find({"read", server_kind::sftp});
        // Both entries must hold "Ir" before the lookups below, since at() throws on a missing
        // key.
        const bool known = daemon != data.instructions.end() && sftp != data.instructions.end() &&
                           daemon->second.counts.count("Ir") && sftp->second.counts.count("Ir");
        const double d = known ? daemon->second.counts.at("Ir") : 0;
        const double s = known ? sftp->second.counts.at("Ir") : 0;
        t.add({"user-space instructions per 1486-byte read below sftp-server's",
               known ? figure(d) + " vs " + figure(s) : "(run with --instructions)",
               verdict(known, d < s)});
    }
    for (const workload& w : data.workloads) {
        if (w.kind != "read" && w.kind != "write" && w.kind != "fsize") {
            continue;
        }
        const auto found = data.allocations.find({w.id, server_kind::daemon});
        // An entry without the "all" count is treated as not measured, so that a missing figure
        // can't pass for zero allocations.
        const bool known = found != data.allocations.end() && found->second.counts.count("all");
        const double per = known ? found->second.counts.at("all") : 0;
        // The comparison with 0 is exact: a single allocation anywhere in the counted section is
        // enough to miss the target.
        t.add({w.id + ": zero heap allocations per descriptor request",
               known ? figure(per) + " per " + w.unit : "", verdict(known, per == 0)});
    }
    for (const char* kind : {"read", "write", "fsize", "stat", "list", "remove"}) {
        const auto daemon = data.syscalls.find({kind, server_kind::daemon});
        const auto floor = data.syscalls.find({kind, server_kind::floor});
        const bool known = daemon != data.syscalls.end() && floor != data.syscalls.end() &&
                           !daemon->second.counts.empty() && !floor->second.counts.empty();
        // Judged on the totals, so that a call and its *at() form count
        // alike; the names say where the two differ.
        std::string where;
        double extra = 0;
        if (known) {
            const auto total = [](const per_unit& figures) {
                const auto found = figures.counts.find("total");
                return found == figures.counts.end() ? 0.0 : found->second;
            };
            extra = total(daemon->second) - total(floor->second);
            // Daemon counts are added and floor counts subtracted, each name starting from 0, so a
            // call made by only one server keeps its full count. If the daemon makes one openat
            // per unit where the floor makes one open, and the totals agree, the row reads "0 per
            // unit (open -1.00, openat +1.00)" and the target is met.
            std::map<std::string, double> difference;
            for (const auto& [name, count] : daemon->second.counts) {
                difference[name] += count;
            }
            for (const auto& [name, count] : floor->second.counts) {
                difference[name] -= count;
            }
            for (const auto& [name, delta] : difference) {
                // "total" is skipped because it is already the row's main figure. Differences
                // within 0.05 either way are dropped, the same margin that the verdict allows.
                if (name != "total" && (delta > 0.05 || delta < -0.05)) {
                    where += (where.empty() ? "" : ", ") + name + (delta > 0 ? " +" : " ") +
                             figure(delta);
                }
            }
        }
        // Up to 0.05 per unit is what buffered log output costs.
        const bool met = extra <= 0.05;
        t.add({std::string(kind) + ": no system call per unit beyond the floor's (log aside)",
               known ? figure(extra) + " per unit" + (where.empty() ? "" : " (" + where + ")") : "",
               verdict(known, met)});
    }
    for (const char* kind : {"list", "remove"}) {
        const summary* small = nullptr;
        const summary* large = nullptr;
        std::string small_id;
        std::string large_id;
        for (const workload& w : data.workloads) {
            if (w.kind != kind) {
                continue;
            }
            const summary* s = timing(w.id, server_kind::daemon);
            if (s == nullptr) {
                continue;
            }
            // Strict comparisons keep the first of equally large workloads. With a single workload
            // of this kind, or several of one size, small and large therefore point to the same
            // summary.
            if (small == nullptr || s->units < small->units) {
                small = s;
                small_id = w.id;
            }
            if (large == nullptr || s->units > large->units) {
                large = s;
                large_id = w.id;
            }
        }
        // Growth needs two different sizes; the pointer comparison catches the case where only one
        // was found.
        const bool known = small != nullptr && large != nullptr && small != large;
        // Here the daemon is compared with itself across two workloads, using medians: 2.0 us per
        // unit on the small one and 2.4 us on the large one give 1.20, within the limit.
        const double growth = known ? large->cpu_us_per_unit / small->cpu_us_per_unit : 0;
        // The guard is against cost that grows with the directory; a drop
        // comes from the short walk meeting the machine's sync() noise.
        t.add({std::string(kind) + ": CPU per unit does not grow more than 1.3 x from " + small_id +
                   " to " + large_id,
               known ? fixed(growth, 2) + " x" : "", verdict(known, growth <= 1.3)});
    }
    t.print(out);
}

// Rows follow the order of keys and ALL_SERVERS, not that of the map. keys must be of the sort the
// map was filled with, ids for allocations and kinds for the others, because a key that isn't
// found gives no row and no message. Without any figures the whole section is left out, heading
// included.
void print_per_unit(std::ostream& out, const std::string& heading, const std::string& intro,
                    const std::map<std::pair<std::string, server_kind>, per_unit>& figures,
                    const std::vector<std::string>& keys, size_t shown) {
    if (figures.empty()) {
        return;
    }
    out << "\n## " << heading << "\n\n" << intro << "\n\n";
    table t({"workload", "server", "per unit", "note"});
    for (const std::string& key : keys) {
        for (server_kind server : ALL_SERVERS) {
            const auto found = figures.find({key, server});
            if (found == figures.end()) {
                continue;
            }
            std::vector<std::pair<std::string, double>> sorted(found->second.counts.begin(),
                                                               found->second.counts.end());
            // The pairs arrive sorted by name from the map, and the stable sort keeps that order
            // among equal counts, so the output doesn't vary.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            std::string cells;
            size_t listed = 0;
            for (const auto& [name, count] : sorted) {
                if (listed == shown) {
                    break;
                }
                // Zero counts are passed over without using up one of the `shown` places.
                if (count != 0) {
                    cells += (cells.empty() ? "" : ", ") + name + " " + figure(count);
                    ++listed;
                }
            }
            // An entry that exists but has nothing above zero still gets a row, and its note can
            // explain why.
            if (cells.empty()) {
                cells = "0";
            }
            t.add({key, server_label(server), cells, found->second.note});
        }
    }
    t.print(out);
}

} // namespace

// Failed runs leave no trace in the result. If no run is usable, runs stays 0, and find_timing
// then treats the summary as absent.
summary summarize(const std::vector<run_record>& runs) {
    summary s;
    std::vector<double> rates;
    std::vector<double> cpu;
    std::vector<double> cpu_stat;
    std::vector<double> rss;
    std::vector<double> log;
    uint64_t user_ns = 0;
    uint64_t stat_ns = 0;
    for (const run_record& run : runs) {
        // A run without units is skipped as well, since the per-unit figures below divide by that
        // number.
        if (!run.failure.empty() || run.result.units == 0) {
            continue;
        }
        const double units = static_cast<double>(run.result.units);
        // Units and requests are those of the last good run, not medians.
        s.units = run.result.units;
        s.requests = run.result.requests;
        // Nanoseconds become seconds here and microseconds on the next line: 2000 units in
        // 500,000,000 ns are 4000 units/s, and 6,000,000 ns of CPU for them are 3 us per unit.
        rates.push_back(units / (static_cast<double>(run.figures.wall_ns) / 1e9));
        cpu.push_back(static_cast<double>(run.figures.cpu_ns) / 1e3 / units);
        cpu_stat.push_back(static_cast<double>(run.figures.cpu_stat_ns) / 1e3 / units);
        rss.push_back(static_cast<double>(run.peak_rss_kib));
        log.push_back(static_cast<double>(run.figures.log_bytes) / units);
        // Ticks are summed over all good runs, so that short runs can reach MIN_SPLIT_NS together.
        // Five runs of 80 ms make 400 ms, above the 300 ms (30 ticks) needed; with 100 ms of it in
        // user space the share is 0.25. Below the limit the share is -1, which print_report shows
        // as "-".
        user_ns += run.figures.user_stat_ns;
        stat_ns += run.figures.cpu_stat_ns;
        ++s.runs;
    }
    // Kept in the order of the runs passed in, which paired_ratio needs in order to match rounds.
    s.run_rates = rates;
    s.run_cpus = cpu;
    s.units_per_second = median(rates);
    s.cpu_us_per_unit = median(cpu);
    s.cpu_stat_us_per_unit = median(cpu_stat);
    s.peak_rss_kib = median(rss);
    s.log_bytes_per_unit = median(log);
    // Ticks are 10 ms: below a few dozen the split says nothing.
    s.user_share =
        stat_ns >= MIN_SPLIT_NS ? static_cast<double>(user_ns) / static_cast<double>(stat_ns) : -1;
    return s;
}

void print_report(std::ostream& out, const report_data& data) {
    out << "# morvash-remotefs benchmark, " << data.date << "\n\n" << data.machine << "\n\n";
    out << "Figures are medians over the runs, which go round the servers. CPU is the server\n"
           "process's user + system time (schedstat, exact; utime + stime of /proc/<pid>/stat\n"
           "agree to the tick). Ratios stand on the morvash-remotefs row: rate and CPU against\n"
           "the floor, CPU and peak RSS against sftp-server; rate and CPU ratios are medians of\n"
           "the ratios within each round. \"floor, no sync()\" is the floor less the sync()\n"
           "that the protocol puts before every path command. \"user\" is the user-space share\n"
           "of the CPU time (utime / (utime + stime), counted in 10 ms ticks; \"-\" where the\n"
           "runs are too short for it).\n\n";
    table t({"workload", "server", "units", "requests", "units/s", "CPU us/unit", "user",
             "peak RSS KiB", "rate/floor", "CPU/floor", "CPU/sftp", "RSS/sftp"});
    for (const workload& w : data.workloads) {
        for (server_kind server : ALL_SERVERS) {
            const summary* s = find_timing(data, w.id, server);
            if (s == nullptr) {
                // Tells a workload that was tried without one good run, which gets a FAILED row,
                // from one that was never timed, which gets none.
                if (data.timing.count({w.id, server})) {
                    t.add({w.id, server_label(server), "FAILED"});
                }
                continue;
            }
            std::vector<std::string> row = {w.id,
                                            server_label(server),
                                            count_of(s->units, w),
                                            std::to_string(s->requests),
                                            figure(s->units_per_second),
                                            figure(s->cpu_us_per_unit),
                                            s->user_share < 0 ? std::string("-")
                                                              : fixed(100 * s->user_share, 0) + "%",
                                            fixed(s->peak_rss_kib, 0)};
            // Only the daemon's row carries the four ratio cells; other rows end after peak RSS
            // and are padded by the table. Either reference server may be missing, which blanks
            // just its own two cells.
            if (server == server_kind::daemon) {
                const summary* floor = find_timing(data, w.id, server_kind::floor);
                const summary* sftp = find_timing(data, w.id, server_kind::sftp);
                row.push_back(floor ? ratio_text(rate_ratio(*s, *floor)) : "");
                row.push_back(floor ? ratio_text(cpu_ratio(*s, *floor)) : "");
                row.push_back(sftp ? ratio_text(cpu_ratio(*s, *sftp)) : "");
                row.push_back(sftp ? ratio_text(s->peak_rss_kib / sftp->peak_rss_kib) : "");
            }
            t.add(row);
        }
    }
    t.print(out);
    out << "\nWorkloads:\n";
    for (const workload& w : data.workloads) {
        out << "- " << w.id << ": " << w.title << "\n";
    }
    {
        const summary* read = find_timing(data, "read", server_kind::daemon);
        if (read != nullptr) {
            // The write interval is 4096 divided by the bytes per request: 32 bytes of log per
            // read mean one write per 128 requests. With no log output the division is avoided and
            // 0 is printed.
            out << "\nThe daemon's standard output (a file) grew by "
                << figure(read->log_bytes_per_unit)
                << " bytes per read request: one 4 KiB stdio write per "
                << figure(read->log_bytes_per_unit > 0 ? 4096 / read->log_bytes_per_unit : 0)
                << " requests.\n";
        }
    }
    print_targets(out, data);

    std::vector<std::string> ids;
    for (const workload& w : data.workloads) {
        ids.push_back(w.id);
    }
    std::vector<std::string> kinds;
    for (const workload& w : data.workloads) {
        // Several workloads can share a kind, such as the list sizes compared in the targets.
        // Without this check their system call and instruction rows would be printed once per
        // workload. A linear search keeps the kinds in order of first appearance.
        if (std::find(kinds.begin(), kinds.end(), w.kind) == kinds.end()) {
            kinds.push_back(w.kind);
        }
    }
    print_per_unit(out, "Heap allocations",
                   "Counted by an LD_PRELOAD of malloc, calloc, realloc and the aligned "
                   "forms, over the measured section only (the server is started and has "
                   "answered once before it).",
                   data.allocations, ids, 6);
    print_per_unit(out, "System calls",
                   "strace -c -f on two sizes of each workload; per unit = difference of the "
                   "counts / difference of the units, so start-up drops out.",
                   data.syscalls, kinds, 10);
    print_per_unit(out, "User-space instructions",
                   "valgrind --tool=callgrind on two sizes of each workload; Ir per unit = "
                   "difference of the totals / difference of the units.",
                   data.instructions, kinds, 2);
    if (!data.binary_sizes.empty()) {
        out << "\n## Binary sizes\n\n";
        table sizes({"binary", "bytes"});
        for (const auto& [name, bytes] : data.binary_sizes) {
            sizes.add({name, std::to_string(bytes)});
        }
        sizes.print(out);
    }
    if (!data.failures.empty()) {
        out << "\n## Failures\n\n";
        for (const std::string& failure : data.failures) {
            out << "- " << failure << "\n";
        }
    }
}

} // namespace bench
