#pragma once
// A fresh directory under the system's temporary directory for one test, removed with
// everything in it when the object goes. Its name carries the process id, the running
// test's name and a random number, so copies of a test binary that run at the same time
// (parallel CI jobs, stress loops) never share or delete each other's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace qrl::test {

struct ScopedTempDir {
    std::filesystem::path path;

    explicit ScopedTempDir(const std::string& prefix = "qrl_test") {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        const std::string test = info != nullptr ? info->name() : "no_test";
        path = std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" + test + "_" +
                                                          std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    /// The path of `name` inside the directory (nothing is created).
    std::string file(const std::string& name) const { return (path / name).string(); }
    /// Writes `text` into `name` inside the directory and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name)) << text;
        return file(name);
    }
};

}  // namespace qrl::test
