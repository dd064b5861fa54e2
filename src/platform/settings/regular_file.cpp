#include "platform/settings/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::platform {

RegularFileOpen openRegularFile(const std::filesystem::path& path, int flags, unsigned mode) {
    RegularFileOpen out;
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
        out.error = errno;
        // ELOOP: a symbolic link; ENXIO: a FIFO without a reader opened for writing, or a
        // device without its driver; EISDIR: a folder opened for writing.
        out.notRegular = out.error == ELOOP || out.error == ENXIO || out.error == EISDIR;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = errno;
        ::close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.error = EINVAL;
        out.notRegular = true;
        ::close(fd);
        return out;
    }
    // Reads and writes of a regular file wait for the disk as usual.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    out.fd = fd;
    return out;
}

}  // namespace nimbrel::platform
