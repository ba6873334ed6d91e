/*
 * Builds the "major.minor" text of the headers the module was compiled with and compares it with
 * the running interpreter's version text. The comparison returns an empty string on a match and
 * the ImportError message otherwise.
 */
#include "python/version_gate.h"

#include <Python.h>
#include <fmt/format.h>

namespace qrl::python {

std::string compiled_python_version() { return fmt::format("{}.{}", PY_MAJOR_VERSION, PY_MINOR_VERSION); }

std::string python_version_mismatch(std::string_view compiled, std::string_view interpreter_version) {
    // substr stops at the end of the text, so an interpreter text shorter than compiled gives a
    // shorter prefix, which compares unequal.
    const bool same_prefix = interpreter_version.substr(0, compiled.size()) == compiled;
    // "3.13" must not match "3.130": the character after the prefix may not be a digit.
    const bool longer_minor = interpreter_version.size() > compiled.size() &&
                              interpreter_version[compiled.size()] >= '0' &&
                              interpreter_version[compiled.size()] <= '9';
    if (same_prefix && !longer_minor) return {};
    return fmt::format(
        "Python version mismatch: module was compiled for Python {}, but the interpreter version is "
        "incompatible: {}.",
        compiled, interpreter_version);
}

}  // namespace qrl::python
