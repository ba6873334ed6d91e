#pragma once
// Logging of the compute layer and of the solver: spdlog with fmt "{}" placeholders.
// A fatal error is logged at error level with a back-trace and aborts the process; it is
// reserved for broken internal invariants.

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <utility>

namespace compute {

/// The process-wide logger ("qrl"), created on first use, writing to standard error.
spdlog::logger& logger();

enum class LogLevel { debug, info, warning, error, off };
void set_log_level(LogLevel level);

template <typename... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
    logger().debug(f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
    logger().info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warning(fmt::format_string<Args...> f, Args&&... args) {
    logger().warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    logger().error(f, std::forward<Args>(args)...);
}

/// Logs the message and a back-trace at error level, flushes, and aborts.
[[noreturn]] void fatal_message(std::string_view message);

template <typename... Args>
[[noreturn]] void log_fatal(fmt::format_string<Args...> f, Args&&... args) {
    fatal_message(fmt::format(f, std::forward<Args>(args)...));
}

/// Kernel print: routed to the logger at info level.
template <typename... Args>
void device_log(fmt::format_string<Args...> f, Args&&... args) {
    logger().info(f, std::forward<Args>(args)...);
}

/// Kernel assertion: a failed condition logs "Assertion failed: <message>" at error level
/// and the thread continues, as a device assertion does.
template <typename... Args>
inline void device_assert(bool condition, fmt::format_string<Args...> f, Args&&... args) {
    if (!condition) [[unlikely]] {
        logger().error("Assertion failed: {}", fmt::format(f, std::forward<Args>(args)...));
    }
}

/// Records the first failed kernel requirement of the process (later ones are only logged).
void record_device_failure(std::string message);
/// The recorded failure, if any, removed from the record; an empty string when none.
std::string take_device_failure();

/// Kernel requirement for conditions a run must never continue past (a traversal stack
/// overflow, a budget exhausted): a failed condition logs "Assertion failed: <message>" like
/// device_assert, the thread continues, and the next Stream::synchronize() turns the first
/// recorded failure into a fatal error with that message.
template <typename... Args>
inline void device_require(bool condition, fmt::format_string<Args...> f, Args&&... args) {
    if (!condition) [[unlikely]] {
        std::string message = fmt::format(f, std::forward<Args>(args)...);
        logger().error("Assertion failed: {}", message);
        record_device_failure(std::move(message));
    }
}

}  // namespace compute
