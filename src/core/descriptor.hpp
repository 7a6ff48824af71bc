#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace core {

// An owned file descriptor, closed on destruction. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }
  int release() { return std::exchange(descriptor_, -1); }
  // A second descriptor of the same open file (closed on exec); an empty one
  // when none is left.
  FileDescriptor duplicate() const {
    return FileDescriptor(descriptor_ < 0 ? -1 : ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0));
  }
  void reset(int descriptor = -1) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }

 private:
  int descriptor_ = -1;
};

// A file of the library opened once and checked, with what the check found:
// served from its descriptor, never reopened by name.
struct OpenedFile {
  FileDescriptor file;
  std::filesystem::path path;    // as the check found it
  std::filesystem::path folder;  // the folder it was opened beneath, where there is one
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // whole UNIX seconds; 0 for a time before 1970

  // The same file with a descriptor of its own; nothing when no descriptor is left.
  std::optional<OpenedFile> duplicate() const {
    OpenedFile copy{file.duplicate(), path, folder, size, modified};
    if (!copy.file) return std::nullopt;
    return copy;
  }
};

}  // namespace core
