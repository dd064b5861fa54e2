#pragma once
// An exclusive lock on a file (flock), held for the life of the object: how one host per user
// keeps a second one, which would serve the same key on other ports, from starting.
#include <filesystem>

namespace nimbrel::shell {

class InstanceLock {
  public:
    // Tries once. A file that cannot be opened holds nothing and is not reported as taken:
    // running a second host beats running none.
    explicit InstanceLock(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Another process holds the lock.
    bool heldElsewhere() const { return heldElsewhere_; }

  private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
};

}  // namespace nimbrel::shell
