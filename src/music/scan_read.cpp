/*
 * Turns one changed file into a Reading by opening it beneath the folder's descriptor and
 * resolving its tags with the path.
 */
#include "music/scan_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "music/scan_walk.hpp"
#include "music/tags.hpp"
#include "platform/platform.hpp"

namespace library {

TagReader::TagReader(std::string root)
    : root_(std::move(root)), folder_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

Reading TagReader::read(std::size_t position, const std::string& path) const {
  Reading reading;
  reading.position = position;
  const std::filesystem::path file = path;
  std::optional<tags::FileTags> found;
  // join adds a slash only where the root lacks one: root "/music" cuts 7 bytes off
  // "/music/a/b.mp3" and leaves "a/b.mp3".
  const std::string_view relative = std::string_view(path).substr(join(root_, "").size());
  struct stat status {};
  core::FileDescriptor opened =
      platform::open_file_beneath(folder_.get(), relative, status, platform::Links::kNever);
  if (opened) found = tags::read(opened.get(), file);
  reading.failed = !found;
  reading.duration = found ? found->duration : 0;
  // A failed reading is resolved too, with no tags, because store_rows still inserts a row for a
  // file it does not know yet.
  reading.resolved =
      metadata::resolve(file, root_, found ? found->tags : std::vector<metadata::Tag>{});
  return reading;
}

}  // namespace library
