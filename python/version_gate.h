#pragma once
// The import-time interpreter check of the qrl_py module, as a function of two version
// strings so that it can be exercised without other interpreters.

#include <string>
#include <string_view>

namespace qrl::python {

/// The "major.minor" text of the Python headers the module is compiled against.
std::string compiled_python_version();

/// Empty when an interpreter reporting `interpreter_version` (the full text of
/// Py_GetVersion) may load a module built for `compiled` ("3.13"); otherwise the ImportError
/// text. The interpreter's text must begin with `compiled` and continue with a non-digit,
/// so "3.13.1" passes while "3.12.4" and "3.130" are refused.
std::string python_version_mismatch(std::string_view compiled, std::string_view interpreter_version);

}  // namespace qrl::python
