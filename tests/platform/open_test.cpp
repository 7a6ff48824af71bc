/*
 * Checks which paths open_file_beneath accepts below a folder and which errno it leaves when it
 * refuses. One temporary tree holds a regular file, a FIFO, a link that stays inside and a link
 * that leads out, and a table of cases runs against it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Links;

// Owns a new directory for one test and removes it with all its contents at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorlin-open-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so the string must be writable and
    // holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(base_, ignored);
  }
  const fs::path& base() const { return base_; }

 private:
  fs::path base_;
};

// Every reader of library files opens them this way: a FIFO, a device or a
// directory in a file's place is refused at once, and no path leaves the folder.
TEST(OpenBeneath, OpensOnlyRegularFilesInsideTheFolderWithoutWaiting) {
  TempFolder temp;
  const fs::path folder = temp.base() / "music";
  fs::create_directories(folder / "album");
  std::ofstream(folder / "album" / "song.mp3") << "audio";
  std::ofstream(temp.base() / "outside.mp3") << "elsewhere";
  // An ordinary blocking open for reading would wait here for a writer, so a wrong implementation
  // would hang the test.
  ASSERT_EQ(::mkfifo((folder / "album" / "pipe.mp3").c_str(), 0600), 0);
  fs::create_symlink("song.mp3", folder / "album" / "inner.mp3");
  fs::create_symlink("../../outside.mp3", folder / "album" / "leaving.mp3");
  const int descriptor = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);

  struct OpenCase {
    const char* relative;
    Links links;
    int error;  // 0: opens
  };
  // The file behind "../outside.mp3" exists, so EXDEV there reports leaving the folder and not a
  // missing file.
  const OpenCase cases[] = {
      {"album/song.mp3", Links::kNever, 0},
      {"album/inner.mp3", Links::kWithinFolder, 0},
      {"album/inner.mp3", Links::kNever, ELOOP},
      {"album/pipe.mp3", Links::kWithinFolder, EINVAL},
      {"album", Links::kWithinFolder, EINVAL},
      {"album/leaving.mp3", Links::kWithinFolder, EXDEV},
      {"../outside.mp3", Links::kWithinFolder, EXDEV},
      {"album/missing.mp3", Links::kWithinFolder, ENOENT},
  };
  for (const OpenCase& test_case : cases) {
    SCOPED_TRACE(test_case.relative);
    struct stat status {};
    // Cleared so that an error left by the previous case cannot satisfy this one.
    errno = 0;
    const core::FileDescriptor file =
        platform::open_file_beneath(descriptor, test_case.relative, status, test_case.links);
    if (test_case.error == 0) {
      ASSERT_TRUE(file);
      // Five bytes is the length of "audio". For the inner link this shows that the status
      // describes the target, not the link.
      EXPECT_EQ(status.st_size, 5);
      // Reads block again: the descriptor is handed to readers that expect it.
      EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_FALSE(file);
      EXPECT_EQ(errno, test_case.error);
    }
  }
  ::close(descriptor);
}

}  // namespace
