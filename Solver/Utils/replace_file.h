#pragma once
// Writing a file by replacing it: the text goes into a fresh temporary file in the target's
// folder (created exclusively, so nothing that already exists is written into), which is
// then renamed over the target. A symbolic link at the target is therefore replaced, never
// written through, and a reader of the target sees the old file or the whole new one.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qrl {

/// The failure of write_file_replacing, with the system's reason as its message.
class FileReplaceError : public std::runtime_error {
public:
    FileReplaceError(bool opened, const std::string& reason) : std::runtime_error(reason), opened(opened) {}
    bool opened;  // false: the temporary file could not be created (no such folder, no permission)
};

/// Writes `text` to `target` by replacement, as above; the folder must exist (an empty
/// folder part is the current directory). The new file gets mode 0644. On failure throws
/// FileReplaceError; the temporary file is removed and the target is left as it was.
void write_file_replacing(const std::filesystem::path& target, std::string_view text);

}  // namespace qrl
