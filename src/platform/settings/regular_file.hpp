#pragma once
// Opening a file the host keeps beside its keys, where anything may have been put in its place:
// only a regular file is used. The open never blocks (a FIFO waits for a reader, a device may
// wait for anything) and never follows a symbolic link.
#include <filesystem>

namespace nimbrel::platform {

struct RegularFileOpen {
    int fd = -1;              // blocking again once open; the caller closes it
    int error = 0;            // the open's errno when fd is -1
    bool notRegular = false;  // something else is there: a FIFO, device, folder or link
};

// open(2) of `path` with `flags` (O_CREAT allowed, created with `mode`), adding O_NONBLOCK,
// O_NOFOLLOW and O_CLOEXEC.
RegularFileOpen openRegularFile(const std::filesystem::path& path, int flags, unsigned mode = 0600);

}  // namespace nimbrel::platform
