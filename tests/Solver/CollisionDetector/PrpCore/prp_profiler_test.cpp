/*
 * Tests the PRP profiler. Scoped timers turn dotted names into slash-separated paths under the
 * scopes already open on the thread, and every sample adds to one shared table. The table is
 * reported as ordered JSON and can be written to a named folder. The tests cover the naming rules,
 * a golden report, concurrent threads, handing open scopes to another thread, and file writing,
 * including replacing a symbolic link and the failure cases.
 */
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"

#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qrl {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

// path -> (total_ms, count) as the report shows them.
std::map<std::string, std::pair<double, uint64_t>> table() {
    // Converts the report's entries into a lookup by path, keeping only the total and the count.
    std::map<std::string, std::pair<double, uint64_t>> out;
    const nlohmann::ordered_json report = prp_profile_report();
    for (const auto& e : report["entries"]) {
        out[e["path"].get<std::string>()] = {e["total_ms"].get<double>(), e["count"].get<uint64_t>()};
    }
    return out;
}

TEST(PrpProfiler, NameTable) {
    struct Case {
        std::vector<std::string> parents;  // opened outermost first
        std::string name;
        std::string path;
    };
    // Dots and slashes both split a name, and empty segments are dropped, while an empty result
    // becomes "scope". Inside an open scope, leading segments the name shares with the segments
    // that scope added are dropped, but the last segment always stays: under "a.b", "a.c" gives
    // a/b/c, "a.b" gives a/b/b and "b.c" gives a/b/b/c. Only the innermost scope is matched, so
    // "total.q" is not trimmed.
    const std::vector<Case> cases = {
        {{}, "a..b//c/", "a/b/c"},
        {{}, "//.a", "a"},
        {{}, "", "scope"},
        {{}, "./..//", "scope"},
        {{"x"}, "x.y.z", "x/y/z"},
        {{"x"}, "x", "x/x"},
        {{"x"}, "y", "x/y"},
        {{"x"}, "", "x/scope"},
        {{"evaluate_batched_combos"},
         "evaluate_batched_combos.perform_raycasting.raycast_VF",
         "evaluate_batched_combos/perform_raycasting/raycast_VF"},
        {{"a.b"}, "a.b.c", "a/b/c"},
        {{"a.b"}, "a.c", "a/b/c"},
        {{"a.b"}, "b.c", "a/b/b/c"},
        {{"a.b"}, "a.b", "a/b/b"},
        {{"total", "x.y"}, "x.y.z", "total/x/y/z"},
        {{"total", "x.y"}, "total.q", "total/x/y/total/q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so the table holds only this case's scopes and the size check below can
        // count them.
        reset_prp_profile_stats();
        {
            std::vector<std::unique_ptr<ScopedPRPProfile>> open;
            // Held by pointer so they can be closed in a chosen order. They close while the inner
            // scope is still open, and the inner scope closes at the end of the block.
            for (const std::string& p : c.parents) open.push_back(std::make_unique<ScopedPRPProfile>(p));
            ScopedPRPProfile scope(c.name);
            EXPECT_TRUE(scope.active);
            EXPECT_EQ(scope.path, c.path);
            while (!open.empty()) open.pop_back();  // innermost first
        }
        const auto t = table();
        ASSERT_TRUE(t.count(c.path));
        EXPECT_EQ(t.at(c.path).second, 1u);
        // One entry per parent plus the inner scope, each recorded once.
        EXPECT_EQ(t.size(), c.parents.size() + 1);
        // Every scope closed: the next one is top-level again.
        EXPECT_EQ(ScopedPRPProfile("q").path, "q");
    }
}

TEST(PrpProfiler, GoldenReport) {
    reset_prp_profile_stats();
    // Repeated samples on one path add up: two of 2.5 give a total of 5.0, a count of 2 and an
    // average of 2.5. Depth and parent follow the slashes in the path.
    add_prp_profile_sample("total", 10.0);
    add_prp_profile_sample("total/stage", 2.5);
    add_prp_profile_sample("total/stage", 2.5);
    // The quote, backslash and tab must come out escaped in the JSON dump.
    add_prp_profile_sample("total/stage/a\"b\\c\td", 1.0 / 3.0);
    add_prp_profile_sample("other", 1e-5);
    const std::string golden = R"({
  "root_total_ms": 10.0,
  "entry_count": 4,
  "entries": [
    {
      "rank": 1,
      "path": "total",
      "depth": 0,
      "parent": "",
      "total_ms": 10.0,
      "count": 1,
      "avg_ms": 10.0,
      "ratio_to_root": 1.0
    },
    {
      "rank": 2,
      "path": "total/stage",
      "depth": 1,
      "parent": "total",
      "total_ms": 5.0,
      "count": 2,
      "avg_ms": 2.5,
      "ratio_to_root": 0.5
    },
    {
      "rank": 3,
      "path": "total/stage/a\"b\\c\td",
      "depth": 2,
      "parent": "total/stage",
      "total_ms": 0.333333,
      "count": 1,
      "avg_ms": 0.333333,
      "ratio_to_root": 0.0333333
    },
    {
      "rank": 4,
      "path": "other",
      "depth": 0,
      "parent": "",
      "total_ms": 1e-05,
      "count": 1,
      "avg_ms": 1e-05,
      "ratio_to_root": 1e-06
    }
  ]
})";
    // The report prints about six significant digits, so 1/3 shows as 0.333333.
    EXPECT_EQ(prp_profile_report().dump(2), golden);

    reset_prp_profile_stats();
    // An empty table still has all three top-level fields, with an empty entries array.
    EXPECT_EQ(prp_profile_report().dump(2), "{\n  \"root_total_ms\": 0.0,\n  \"entry_count\": 0,\n  \"entries\": []\n}");
    // Totals at most 1e-12: every ratio stays 0.
    add_prp_profile_sample("a", 1e-13);
    add_prp_profile_sample("b", 0.0);
    const nlohmann::ordered_json report = prp_profile_report();
    ASSERT_EQ(report["entries"].size(), 2u);
    for (const auto& e : report["entries"]) EXPECT_EQ(e["ratio_to_root"], 0.0);
}

// Scopes on many threads at once all land in the one table.
TEST(PrpProfiler, ThreadsNestTheirOwnScopes) {
    // 8 threads × 200 iterations give 1600 for each path. The outer scope encloses the inner one,
    // so its total is at least the inner total, with 0.1% slack for rounding.
    reset_prp_profile_stats();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                ScopedPRPProfile outer("outer");
                ScopedPRPProfile inner("outer.inner");
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto t = table();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at("outer").second, 1600u);
    EXPECT_EQ(t.at("outer/inner").second, 1600u);
    EXPECT_GE(t.at("outer").first, t.at("outer/inner").first * 0.999);
}

// Tasks a scope hands to other threads nest their scopes under it, trimmed as on the thread
// that opened it; the thread that runs a task inline already has the scopes open and keeps
// them; a thread is left without open scopes once its task ends.
TEST(PrpProfiler, HandedOverWorkNestsUnderTheScopeThatStartedIt) {
    reset_prp_profile_stats();
    {
        ScopedPRPProfile outer("pass");
        ScopedPRPProfile stage("pass.stage");
        // Open scopes are listed as the segments each one added, outermost first.
        const std::vector<std::string> scopes = prp_profile_open_scopes();
        EXPECT_EQ(scopes, (std::vector<std::string>{"pass", "stage"}));
        const auto task = [&] {
            // Installs the handed-over scopes on the current thread for the nesting object's
            // lifetime.
            const PrpProfileNesting nesting(scopes);
            ScopedPRPProfile work("stage.work");
        };
        std::thread worker([&] {
            task();
            EXPECT_TRUE(prp_profile_open_scopes().empty());
            // The task's nesting has ended, so this scope is top-level on the worker.
            ScopedPRPProfile alone("alone");
        });
        worker.join();
        // Here the scopes are already open, so the nesting must neither duplicate them nor close
        // them when it ends.
        task();  // inline on the starting thread
        EXPECT_EQ(prp_profile_open_scopes(), scopes);
    }
    const auto t = table();
    // The four entries are pass, pass/stage, pass/stage/work (recorded from both threads) and
    // alone.
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.at("pass/stage/work").second, 2u);
    EXPECT_EQ(t.count("alone"), 1u);
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PrpProfiler, ReportIsWrittenOnlyWhenAskedIntoTheNamedFolder) {
    const ScopedTempDir tmp("qrl_prp_profile");
    reset_prp_profile_stats();
    add_prp_profile_sample("total", 4.0);
    // The file holds the two-space dump followed by a newline.
    const std::string expected = prp_profile_report().dump(2) + "\n";
    qrl_test::LogCapture log;

    // An empty folder name means no report is wanted, so the call returns false and logs nothing.
    EXPECT_FALSE(dump_prp_profile_stats_to_json("", prp_profile_cpu_file_name)) << "no folder, no report";
    EXPECT_TRUE(log.text().empty());

    // The folder does not exist yet, so the call must create both levels.
    const fs::path dir = tmp.path / "nested" / "out";
    ASSERT_TRUE(dump_prp_profile_stats_to_json(dir.string(), prp_profile_cpu_file_name));
    // The log names the canonical path, so the test canonicalises before comparing.
    const fs::path file = fs::canonical(dir) / "prp_profile_latest_cpu.json";
    EXPECT_EQ(read(file), expected);
    EXPECT_TRUE(log.contains("[PRP] Profile JSON exported: " + file.string())) << log.text();
    ASSERT_TRUE(dump_prp_profile_stats_to_json(dir.string(), prp_profile_gpu_file_name));
    EXPECT_EQ(read(dir / "prp_profile_latest_gpu.json"), expected);
    // Rewriting replaces the file; no temporary file is left behind.
    add_prp_profile_sample("total", 1.0);
    ASSERT_TRUE(dump_prp_profile_stats_to_json(dir.string(), prp_profile_cpu_file_name));
    EXPECT_EQ(read(file), prp_profile_report().dump(2) + "\n");
    uint files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    // Only the CPU and GPU files remain, so a rewrite leaves no temporary file behind.
    EXPECT_EQ(files, 2u);
}

TEST(PrpProfiler, SymbolicLinkAtTheTargetIsReplacedNotFollowed) {
    const ScopedTempDir tmp("qrl_prp_profile");
    reset_prp_profile_stats();
    add_prp_profile_sample("total", 1.0);
    const fs::path victim = tmp.path / "victim.txt";
    // Content the profiler must not touch through the link.
    std::ofstream(victim) << "keep me";
    const fs::path dir = tmp.path / "out";
    fs::create_directories(dir);
    fs::create_symlink(victim, dir / "prp_profile_latest_cpu.json");
    ASSERT_TRUE(dump_prp_profile_stats_to_json(dir.string(), prp_profile_cpu_file_name));
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(dir / "prp_profile_latest_cpu.json"));
    EXPECT_EQ(read(dir / "prp_profile_latest_cpu.json"), prp_profile_report().dump(2) + "\n");
}

TEST(PrpProfiler, UnwritableFolderWarnsAndDoesNotThrow) {
    const ScopedTempDir tmp("qrl_prp_profile");
    const fs::path not_a_dir = tmp.path / "plain_file";
    std::ofstream(not_a_dir) << "x";
    qrl_test::LogCapture log;
    // The parent path is a regular file, so the folder cannot be created. The call returns false
    // and logs a warning instead of throwing.
    EXPECT_FALSE(dump_prp_profile_stats_to_json((not_a_dir / "sub").string(), prp_profile_cpu_file_name));
    EXPECT_TRUE(log.contains("Failed to export PRP profile JSON (")) << log.text();
    // A directory in the target's place cannot be replaced: a warning, and the folder keeps
    // no temporary file.
    const fs::path dir = tmp.path / "out";
    fs::create_directories(dir / "prp_profile_latest_cpu.json");
    log.clear();
    EXPECT_FALSE(dump_prp_profile_stats_to_json(dir.string(), prp_profile_cpu_file_name));
    EXPECT_TRUE(log.contains("Failed to export PRP profile JSON (")) << log.text();
    uint files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    // The blocking directory is the only thing in the folder.
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qrl
