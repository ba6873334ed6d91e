/*
 * Holds the process-wide logger and maps LogLevel onto spdlog levels. It keeps the first kernel
 * failure recorded since the last take, under a mutex, and implements the fatal path: log,
 * back-trace, abort.
 */
#include "log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <mutex>
#include <unistd.h>

namespace compute {

spdlog::logger& logger() {
    // The lambda runs once, at the first call. The multithreaded stderr sink lets any thread log.
    // The level starts at info.
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        auto l = std::make_shared<spdlog::logger>("qrl", sink);
        l->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
        l->set_level(spdlog::level::info);
        return l;
    }();
    return *instance;
}

void set_log_level(LogLevel level) {
    switch (level) {
        case LogLevel::debug: logger().set_level(spdlog::level::debug); break;
        case LogLevel::info: logger().set_level(spdlog::level::info); break;
        case LogLevel::warning: logger().set_level(spdlog::level::warn); break;
        case LogLevel::error: logger().set_level(spdlog::level::err); break;
        case LogLevel::off: logger().set_level(spdlog::level::off); break;
    }
}

namespace {
std::mutex device_failure_mutex;
std::string device_failure;  // the first recorded failure; empty when none
bool device_failure_set = false;
}  // namespace

void record_device_failure(std::string message) {
    std::lock_guard lock(device_failure_mutex);
    if (!device_failure_set) {
        // An empty message is stored as "(no message)", because take_device_failure's empty result
        // means that no failure was recorded.
        device_failure = message.empty() ? std::string("(no message)") : std::move(message);
        device_failure_set = true;
    }
}

std::string take_device_failure() {
    std::lock_guard lock(device_failure_mutex);
    std::string message = std::move(device_failure);
    device_failure.clear();
    // Clearing the flag lets the next failure be recorded again.
    device_failure_set = false;
    return message;
}

void fatal_message(std::string_view message) {
    logger().error("{}", message);
    // Flushing first keeps the error line ahead of the back-trace, which is written straight to
    // stderr, at most 64 frames.
    logger().flush();
    void* frames[64];
    int n = backtrace(frames, 64);
    std::fputs("Back-trace:\n", stderr);
    std::fflush(stderr);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::abort();
}

}  // namespace compute
