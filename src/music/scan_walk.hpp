#pragma once
// The music scan's walk of one folder, in steps: each step runs as one blocking
// job and hands back what it found, so that the look-ups of one step run beside
// the walk of the next.
#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace library {

// What stops a scan: the shutdown flag, or the stop of the task it runs in.
struct StopWhen {
  const std::atomic<bool>& shutdown;
  std::stop_token token;

  bool requested() const { return shutdown.load() || token.stop_requested(); }
};

// One thing the walk found: an audio file with its metadata, or a warning (the
// walk's own error, or a name that cannot be stored).
struct Item {
  std::string path;
  std::string warning;
  std::string id;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  bool is_file = false;
};

// Whether the name is a macOS metadata side file's: valid UTF-8 that starts with
// "._" or is "__MACOSX".
bool sidecar_name(std::string_view name);

// The folder path joined with one more name.
std::string join(const std::string& folder, std::string_view name);

enum class WalkStep { kMore, kDone, kStopped };

// Depth-first walk that does not follow links (the folder itself excepted),
// with entries in the order the file system returns them. At most a few
// directory handles stay open between steps, whatever the depth of the tree.
// One step runs on one thread at a time; steps may run on different threads.
class Walker {
 public:
  Walker(std::string root, StopWhen stop);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Walks on until `files` more audio files were found, appending files and
  // warnings to `found` in walk order. kStopped once the stop was requested.
  WalkStep walk(std::size_t files, std::vector<Item>& found);

  // False once a folder or a file's metadata could not be read: then the
  // folder's stored rows cannot be purged.
  bool complete() const { return complete_; }

 private:
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };
  struct Frame {
    std::string path;
    DIR* directory = nullptr;
    std::vector<Entry> buffered;  // entries read ahead when the handle was closed early
    std::size_t position = 0;
    int buffered_error = 0;  // a read error met while buffering, reported after them
  };

  bool push(const std::string& path, int descriptor);
  void pop();
  bool read_entry(Frame& frame, Entry& entry);
  bool next(Frame& frame, Entry& entry);
  void release_oldest();
  void visit(const Frame& frame, const Entry& entry);
  void warn(std::string text);
  void error(std::string_view what, const std::string& path, int failure);

  const std::string root_;
  const StopWhen stop_;
  bool started_ = false;
  bool complete_ = true;
  std::vector<Frame> stack_;
  int open_ = 0;
  std::vector<Item>* found_ = nullptr;  // the current step's output
  std::size_t files_ = 0;               // audio files found in the current step
};

}  // namespace library
