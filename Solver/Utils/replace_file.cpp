/*
 * Writes the text into a uniquely named hidden file beside the target and then renames it over the
 * target. A guard object closes the temporary file and unlinks it on every early exit or throw.
 * Only after the rename succeeds is the guard told to keep the file.
 */
#include "Solver/Utils/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrl {

namespace {

/// Removes the temporary file unless it was renamed into place.
struct TempFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void write_file_replacing(const std::filesystem::path& target, std::string_view text) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    TempFile tmp{(folder / ("." + target.filename().string() + ".XXXXXX")).string()};
    // mkstemp overwrites the six X's in place, so the path string becomes the created file's real
    // name.
    tmp.fd = ::mkstemp(tmp.path.data());
    if (tmp.fd < 0) {
        // Clearing the path stops the guard from unlinking the template name, since no file was
        // created under it.
        tmp.path.clear();
        throw FileReplaceError(false, std::strerror(errno));
    }
    ::fchmod(tmp.fd, 0644);
    if (!write_all(tmp.fd, text)) throw FileReplaceError(true, std::strerror(errno));
    const int fd = tmp.fd;
    // The descriptor is taken from the guard before closing, so a failing close is not repeated by
    // the destructor.
    tmp.fd = -1;
    if (::close(fd) != 0) throw FileReplaceError(true, std::strerror(errno));
    if (std::rename(tmp.path.c_str(), target.c_str()) != 0) throw FileReplaceError(true, std::strerror(errno));
    tmp.keep = true;
}

}  // namespace qrl
