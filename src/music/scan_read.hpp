#pragma once
// The music scan's reading of one changed file's tags, a blocking job of its own.
#include <cstddef>
#include <string>

#include "core/descriptor.hpp"
#include "music/metadata.hpp"

namespace library {

// What a reader made of one changed file.
struct Reading {
  std::size_t position = 0;  // the file's place in the walk
  metadata::Resolved resolved;
  double duration = 0;
  bool failed = false;
};

// Reads the files of one folder. The folder is opened once; each file is then
// opened beneath it without following links, as the walk found it, and read
// through that one descriptor: a FIFO, a link or a file swapped in meanwhile is
// never read in its place. Safe from several threads at once.
class TagReader {
 public:
  // Blocking: opens the folder.
  explicit TagReader(std::string root);

  // The tags of `path`, a file below the folder, resolved with the path's
  // fallbacks; `failed` when it could not be opened or read.
  Reading read(std::size_t position, const std::string& path) const;

 private:
  std::string root_;
  core::FileDescriptor folder_;
};

}  // namespace library
