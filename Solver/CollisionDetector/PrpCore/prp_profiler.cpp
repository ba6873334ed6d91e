/*
 * Collects wall-clock time per hierarchical scope path and reports it as ranked JSON.
 * ScopedPRPProfile pushes its normalised name onto a thread-local stack and joins the stack into a
 * '/'-separated path. On destruction it adds the elapsed milliseconds to that path in a
 * process-wide table guarded by a mutex. A worker thread can continue another thread's nesting:
 * the parent's prp_profile_open_scopes result is given to a PrpProfileNesting on the worker before
 * the worker opens its own scopes. prp_profile_report snapshots the table under the lock, and
 * dump_prp_profile_stats_to_json writes that report to a file.
 */
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"

#include "Compute/log.h"
#include "Solver/Utils/replace_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace qrl {

namespace {

// Running sum and sample count for one path; the average is derived only in the report.
struct PathStats {
    double total_ms = 0.0;
    uint64_t count = 0;
};

// Scopes on any thread add samples, so every access to stats goes through the mutex.
struct ProfileTable {
    std::mutex mutex;
    std::unordered_map<std::string, PathStats> stats;
};

// Created on first use, destroyed at process exit.
ProfileTable& profile_table() {
    static ProfileTable table;
    return table;
}

// The names of the scopes open on this thread, innermost last.
thread_local std::vector<std::string> t_scope_stack;

// Splits on '/' and drops empty pieces, so "a//b/" gives ["a", "b"]. Looping while begin ≤ size
// takes the last piece when find returns npos, and the loop ends once begin passes size.
std::vector<std::string_view> split_components(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    while (begin <= s.size()) {
        const std::size_t end = std::min(s.find('/', begin), s.size());
        if (end > begin) out.push_back(s.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

// Treats '.' and '/' alike, collapsing runs of them and dropping leading and trailing separators,
// so ".a..b/" becomes "a/b".
std::string normalize_scope_name(std::string_view name, const std::vector<std::string>& stack) {
    std::string out;
    bool after_separator = true;  // a separator at the start is dropped too
    for (const char c : name) {
        if (c == '.' || c == '/') {
            if (!after_separator) out += '/';
            after_separator = true;
        } else {
            out += c;
            after_separator = false;
        }
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    // A stage name that repeats its parent's leading components keeps only the rest.
    if (!stack.empty() && !out.empty() && !stack.back().empty()) {
        const std::vector<std::string_view> mine = split_components(out);
        const std::vector<std::string_view> parent = split_components(stack.back());
        std::size_t common = 0;
        while (common < mine.size() && common < parent.size() && mine[common] == parent[common]) ++common;
        // Example: a parent entry "prp/eval" and the name "prp.eval.hits" share two components,
        // leaving "hits". A name that is wholly a prefix of the parent, such as "prp", keeps only
        // its last component. The parent entry is itself a trimmed name, not the full path.
        if (common > 0) {
            std::string trimmed(mine.back());
            if (mine.size() > common) {
                trimmed.clear();
                for (std::size_t k = common; k < mine.size(); ++k) {
                    if (k > common) trimmed += '/';
                    trimmed += mine[k];
                }
            }
            out = std::move(trimmed);
        }
    }
    // A name that was empty or made only of separators becomes "scope", so a path never has an
    // empty component.
    return out.empty() ? std::string("scope") : out;
}

/// v rounded to six significant digits, as printf's %g shows it.
double six_digits(double v) { return std::strtod(fmt::format("{:.6g}", v).c_str(), nullptr); }

}  // namespace

ScopedPRPProfile::ScopedPRPProfile(std::string_view name) {
    start = std::chrono::steady_clock::now();
    // The name is normalised against the scopes already open, and the path joins the whole stack,
    // so "eval" opened inside "prp" records under "prp/eval".
    t_scope_stack.push_back(normalize_scope_name(name, t_scope_stack));
    for (std::size_t k = 0; k < t_scope_stack.size(); ++k) {
        if (k > 0) path += '/';
        path += t_scope_stack[k];
    }
    active = true;
}

ScopedPRPProfile::~ScopedPRPProfile() {
    if (!active) return;
    const auto now = std::chrono::steady_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    // Nanoseconds become milliseconds through the 1e-6 factor, and the sample goes to the path
    // fixed at construction before the name is popped.
    add_prp_profile_sample(path, static_cast<double>(ns) * 1e-6);
    // Scopes close in strict nesting order on their thread.
    if (!t_scope_stack.empty()) t_scope_stack.pop_back();
}

// Returns a copy, which the caller can hand to a PrpProfileNesting on another thread.
std::vector<std::string> prp_profile_open_scopes() {
    return t_scope_stack;
}

PrpProfileNesting::PrpProfileNesting(const std::vector<std::string>& scopes) {
    // Adopts only on a thread with no open scopes, so existing nesting is never overwritten, and
    // only an adopting object clears the stack later.
    if (!t_scope_stack.empty()) return;
    t_scope_stack = scopes;
    adopted = true;
}

PrpProfileNesting::~PrpProfileNesting() {
    // Clears the whole stack, which relies on every scope opened under the adopted nesting having
    // closed.
    if (adopted) t_scope_stack.clear();
}

void add_prp_profile_sample(const std::string& path, double elapsed_ms) {
    ProfileTable& table = profile_table();
    std::lock_guard lock(table.mutex);
    // operator[] creates a zeroed entry on a path's first sample.
    PathStats& s = table.stats[path];
    s.total_ms += elapsed_ms;
    s.count += 1;
}

void reset_prp_profile_stats() {
    ProfileTable& table = profile_table();
    std::lock_guard lock(table.mutex);
    table.stats.clear();
}

nlohmann::ordered_json prp_profile_report() {
    std::vector<std::pair<std::string, PathStats>> entries;
    {
        ProfileTable& table = profile_table();
        std::lock_guard lock(table.mutex);
        entries.assign(table.stats.begin(), table.stats.end());
    }
    double root = 0.0;
    // The largest total serves as the root, so the top entry gets ratio 1. With a = 10 ms and a/b
    // = 4 ms, a/b gets ratio 0.4, depth 1 and parent "a".
    for (const auto& e : entries) root = std::max(root, e.second.total_ms);
    // Ties on total are broken by path, so the order is the same however the hash map iterates.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.total_ms != b.second.total_ms ? a.second.total_ms > b.second.total_ms : a.first < b.first;
    });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    uint64_t rank = 0;
    for (const auto& [path, s] : entries) {
        const std::size_t last = path.rfind('/');
        nlohmann::ordered_json e;
        e["rank"] = ++rank;
        e["path"] = path;
        e["depth"] = static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
        e["parent"] = last == std::string::npos ? std::string() : path.substr(0, last);
        e["total_ms"] = six_digits(s.total_ms);
        e["count"] = s.count;
        e["avg_ms"] = six_digits(s.count > 0 ? s.total_ms / static_cast<double>(s.count) : 0.0);
        // An empty or all-zero table leaves root at 0, and the guard reports ratio 0 instead of
        // dividing.
        e["ratio_to_root"] = six_digits(root > 1e-12 ? s.total_ms / root : 0.0);
        list.push_back(std::move(e));
    }
    nlohmann::ordered_json report;
    report["root_total_ms"] = six_digits(root);
    report["entry_count"] = entries.size();
    report["entries"] = std::move(list);
    return report;
}

bool dump_prp_profile_stats_to_json(std::string_view output_dir, std::string_view file_name) {
    // With no directory, nothing is written and false is returned.
    if (output_dir.empty()) return false;
    std::string where(output_dir);
    try {
        const std::string text =
            prp_profile_report().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        std::filesystem::path dir(where);
        std::filesystem::create_directories(dir);
        // Canonicalising after creation resolves links in the directory itself, so the logged path
        // is the real location.
        dir = std::filesystem::canonical(dir);
        const std::filesystem::path target = dir / std::filesystem::path(file_name);
        where = target.string();
        // A link at the target is replaced, never written through.
        try {
            write_file_replacing(target, text);
        } catch (const FileReplaceError& e) {
            // An error after the file was opened is rethrown to the outer handler, which logs its
            // message; an open failure is logged here.
            if (e.opened) throw;
            compute::log_warning("Failed to open PRP profile JSON file: {}", where);
            return false;
        }
        compute::log_info("[PRP] Profile JSON exported: {}", where);
        return true;
    } catch (const std::exception& e) {
        compute::log_warning("Failed to export PRP profile JSON ({}): {}", where, e.what());
        return false;
    }
}

}  // namespace qrl
