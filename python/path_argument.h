#pragma once
// File-system paths handed in from Python. Python strings may hold NUL characters, but the
// operating system reads a path only up to its first NUL, so such a path would name another
// file or folder than the one given (a prefix of it). Every path argument of the module is
// checked here before the call does anything.

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <string_view>

namespace qrl::python {

/// Throws ValueError "<name> must not contain a NUL character (found at position <i>)." when
/// `path` holds one; `name` is the argument's (or property's) name.
inline void require_path_without_nul(std::string_view path, std::string_view name) {
    const std::size_t at = path.find('\0');
    if (at == std::string_view::npos) return;
    throw pybind11::value_error(
        fmt::format("{} must not contain a NUL character (found at position {}).", name, at));
}

}  // namespace qrl::python
