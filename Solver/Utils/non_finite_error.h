#pragma once
// The error of a frame that meets a NaN or an infinity: in the Newton system (right-hand
// side, Hessian diagonal, conjugate-gradient scalars, the direction), in an energy of the
// line search or in a time of impact. Such a value follows from the scene's numbers (a
// setting, a material, a position or target the checks let through), not from a broken
// invariant, so it does not end the process: the stage that finds it logs the message at
// error level and throws, and the frame step puts back the state the frame started from
// and passes the error on (to Python as RuntimeError). Fatal errors stay for broken
// invariants: sizes, indices, layouts.

#include "Compute/log.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace qrl {

class NonFiniteSystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Logs the message at error level and throws NonFiniteSystemError with it.
template <typename... Args>
[[noreturn]] void throw_non_finite(fmt::format_string<Args...> f, Args&&... args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    compute::log_error("{}", message);
    throw NonFiniteSystemError(message);
}

}  // namespace qrl
