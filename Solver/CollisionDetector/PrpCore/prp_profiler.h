#pragma once
// A small hierarchical wall-clock profiler for the PRP stages. A stage opens a
// ScopedPRPProfile with a name; the object's lifetime is one sample. Scopes nested on one
// thread form slash-separated paths, and the samples of all threads are summed per path in
// one process-wide table (guarded by one mutex; each thread keeps its own scope stack).
//
// Names are normalised: '.' and '/' both separate components, empty components and
// trailing separators are dropped, and a name that repeats the leading components of the
// innermost open scope loses them ("a.b.c" opened inside "a" is recorded as a/b/c, and "a"
// inside "a" as a/a). An empty result is "scope". Scopes opened by the tasks of a parallel
// loop nest under the scope that ran the loop when each task holds a PrpProfileNesting.
//
// The report is written only when asked for, into a folder the caller names (the scene's
// prp_profile_output_dir; empty: no report): the JSON text is written to a fresh temporary
// file in that folder and renamed over the target, so a symbolic link at the target is
// replaced, never followed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qrl {

/// File names of the host and device PRP profile reports.
inline constexpr std::string_view prp_profile_cpu_file_name = "prp_profile_latest_cpu.json";
inline constexpr std::string_view prp_profile_gpu_file_name = "prp_profile_latest_gpu.json";

class ScopedPRPProfile {
public:
    /// Takes the start time, normalises name and opens it on this thread's scope stack.
    explicit ScopedPRPProfile(std::string_view name);
    /// Adds the elapsed time to the path's statistics and closes the scope.
    ~ScopedPRPProfile();
    ScopedPRPProfile(const ScopedPRPProfile&) = delete;
    ScopedPRPProfile& operator=(const ScopedPRPProfile&) = delete;

    bool active = false;                          // true once constructed
    std::string path;                             // the full path of this scope
    std::chrono::steady_clock::time_point start;  // taken first thing in the constructor
};

/// The names of the scopes open on this thread, outermost first.
std::vector<std::string> prp_profile_open_scopes();

/// Work that a scope hands to other threads (a parallel loop) nests its own scopes under
/// that scope: each task opens one of these with the scopes that were open where the loop
/// started (prp_profile_open_scopes). On a thread without open scopes it makes those scopes
/// the thread's for its lifetime; on the thread that started the loop, which already has
/// them open, it does nothing. It records no sample.
class PrpProfileNesting {
public:
    explicit PrpProfileNesting(const std::vector<std::string>& scopes);
    ~PrpProfileNesting();
    PrpProfileNesting(const PrpProfileNesting&) = delete;
    PrpProfileNesting& operator=(const PrpProfileNesting&) = delete;

private:
    bool adopted = false;
};

/// Adds one sample of elapsed_ms milliseconds to path's statistics (what a scope does when
/// it closes).
void add_prp_profile_sample(const std::string& path, double elapsed_ms);

/// Removes every path from the table; open scopes stay open and add to the emptied table.
void reset_prp_profile_stats();

/// The report of the current table: root_total_ms (the largest total), entry_count and the
/// entries, largest total first (equal totals by path), each with rank (from 1), path,
/// depth (number of '/'), parent (the path up to its last '/'), total_ms, count, avg_ms and
/// ratio_to_root (0 when the root total is at most 1e-12). Times are rounded to six
/// significant digits.
nlohmann::ordered_json prp_profile_report();

/// Writes the report as output_dir/file_name when output_dir is not empty, creating the
/// folder when missing, and logs "[PRP] Profile JSON exported: {}" with the resolved path.
/// Failures are logged as warnings and never thrown; returns whether the file was written.
bool dump_prp_profile_stats_to_json(std::string_view output_dir, std::string_view file_name);

}  // namespace qrl
