#include "music/scan_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/secrets.hpp"
#include "core/text.hpp"

namespace library {
namespace {

constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3",  "m4a",  "aac", "wav", "aif",
                                                              "aiff", "flac", "ogg", "opus"};
// Directory handles the walk keeps open at most; deeper trees buffer the
// remaining entries of their oldest open directory instead.
constexpr int kOpenDirectories = 10;

using core::valid_utf8;

// Whether the name's extension, lowercased, is one of the audio extensions. A
// name's extension follows its last dot, unless that dot starts the name.
bool audio_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!valid_utf8(extension)) return false;
  const std::string text = core::ascii_lower(extension);
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), text) !=
         kAudioExtensions.end();
}

// The extension test on raw bytes, for names that are not valid UTF-8.
bool audio_extension_bytes(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return audio_extension(std::string("x") + std::string(name.substr(dot)));
}

std::string walk_error(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + core::lossy_utf8(path) + ": " + std::strerror(error);
}

}  // namespace

bool sidecar_name(std::string_view name) {
  return valid_utf8(name) && (name.starts_with("._") || name == "__MACOSX");
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Walker::Walker(std::string root, StopWhen stop) : root_(std::move(root)), stop_(std::move(stop)) {}

Walker::~Walker() {
  for (auto& frame : stack_) {
    if (frame.directory) ::closedir(frame.directory);
  }
}

WalkStep Walker::walk(std::size_t files, std::vector<Item>& found) {
  found_ = &found;
  files_ = 0;
  if (!started_) {
    started_ = true;
    const int descriptor = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    push(root_, descriptor);
  }
  while (!stack_.empty()) {
    if (stop_.requested()) return WalkStep::kStopped;
    if (files_ >= files) return WalkStep::kMore;
    Entry entry;
    if (!next(stack_.back(), entry)) {
      pop();
      continue;
    }
    visit(stack_.back(), entry);
  }
  return WalkStep::kDone;
}

bool Walker::push(const std::string& path, int descriptor) {
  if (descriptor < 0) {
    error("Could not open folder", path, errno);
    return false;
  }
  DIR* directory = ::fdopendir(descriptor);
  if (directory == nullptr) {
    const int failure = errno;
    ::close(descriptor);
    error("Could not open folder", path, failure);
    return false;
  }
  stack_.push_back(Frame{path, directory, {}, 0, 0});
  ++open_;
  return true;
}

void Walker::pop() {
  Frame& frame = stack_.back();
  if (frame.directory) {
    ::closedir(frame.directory);
    --open_;
  }
  stack_.pop_back();
}

// Reads one entry of a directory handle; false at the end or on an error.
bool Walker::read_entry(Frame& frame, Entry& entry) {
  while (true) {
    errno = 0;
    const dirent* found = ::readdir(frame.directory);
    if (found == nullptr) {
      if (errno != 0) frame.buffered_error = errno;
      return false;
    }
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    entry.name.assign(name);
    entry.type = found->d_type;
    return true;
  }
}

bool Walker::next(Frame& frame, Entry& entry) {
  if (frame.directory) {
    if (read_entry(frame, entry)) return true;
  } else if (frame.position < frame.buffered.size()) {
    entry = std::move(frame.buffered[frame.position++]);
    return true;
  }
  if (frame.buffered_error != 0) {
    error("Could not read folder", frame.path, frame.buffered_error);
    frame.buffered_error = 0;
  }
  return false;
}

// Frees a handle for a deeper folder: the oldest open directory reads its
// remaining entries into memory and closes.
void Walker::release_oldest() {
  for (auto& frame : stack_) {
    if (!frame.directory) continue;
    Entry entry;
    while (read_entry(frame, entry)) frame.buffered.push_back(std::move(entry));
    ::closedir(frame.directory);
    frame.directory = nullptr;
    --open_;
    return;
  }
}

namespace {

// Metadata of an entry, relative to its open directory when it still has one
// (no path lookup from the root for every file).
int status_of(DIR* directory, const std::string& name, const std::string& path, int flags,
              struct stat& status) {
  if (directory) return ::fstatat(::dirfd(directory), name.c_str(), &status, flags);
  return flags == AT_SYMLINK_NOFOLLOW ? ::lstat(path.c_str(), &status)
                                      : ::stat(path.c_str(), &status);
}

}  // namespace

void Walker::visit(const Frame& frame, const Entry& entry) {
  const std::string path = join(frame.path, entry.name);
  unsigned char type = entry.type;
  if (type == DT_UNKNOWN) {
    struct stat status {};
    if (status_of(frame.directory, entry.name, path, AT_SYMLINK_NOFOLLOW, status) != 0) {
      error("Could not read", path, errno);
      return;
    }
    type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
  }
  if (type != DT_DIR && type != DT_REG) return;
  if (!valid_utf8(entry.name)) {
    // Such a path could be stored only in a lossy form that never opens again.
    if (type == DT_DIR || audio_extension_bytes(entry.name)) {
      warn("Skipped a name that is not valid UTF-8: " + core::lossy_utf8(path));
    }
    return;
  }
  if (sidecar_name(entry.name)) return;
  if (type == DT_DIR) {
    if (open_ >= kOpenDirectories) release_oldest();
    // The parent's handle may have been released just now: open by path.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    push(path, descriptor);
    return;
  }
  if (!audio_extension(entry.name)) return;
  struct stat status {};
  if (status_of(frame.directory, entry.name, path, 0, status) != 0) {
    complete_ = false;  // unreadable metadata: no warning, but no purge either
    return;
  }
  Item item;
  item.is_file = true;
  item.size = status.st_size;
  item.modified = std::max<std::int64_t>(0, status.st_mtim.tv_sec);
  item.id = core::digest(path);
  item.path = path;
  found_->push_back(std::move(item));
  ++files_;
}

void Walker::warn(std::string text) {
  Item item;
  item.warning = std::move(text);
  found_->push_back(std::move(item));
}

void Walker::error(std::string_view what, const std::string& path, int failure) {
  warn(walk_error(what, path, failure));
  complete_ = false;
}

}  // namespace library
