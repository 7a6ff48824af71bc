/*
 * Checks how a stored track id becomes an open file: which paths are refused, with what status and
 * message, and what is read from those accepted. The tests lay out real files, links, a directory
 * and a FIFO, add rows that point at them and call tracks::open_track, which either throws
 * core::ApiError or returns the resolved path, an open descriptor and the size. Contents are then
 * read through that descriptor and not by path, which matters once the file is swapped after the
 * check.
 */
#include "music/handlers.hpp"
#include "music/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/music.hpp"

namespace {

namespace fs = std::filesystem;
using music_test::Library;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_all(int descriptor) {
  std::string out;
  char buffer[4096];
  ssize_t count = 0;
  // The length read so far is also the next offset: after a full first block, reading goes on at
  // 4096. pread ignores and keeps the descriptor's own position. A read error ends the loop like
  // the end of the file does, so it shows up as short text.
  while ((count = ::pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
    out.append(buffer, static_cast<std::size_t>(count));
  }
  return out;
}

TEST(TrackPath, RefusalsInCheckOrder) {
  Library library;
  const fs::path music = library.music();
  const fs::path outside = library.base() / "outside";
  write_file(outside / "secret.mp3", "secret");
  // The folder exists but is not among the selected ones, so its case fails on the selection and
  // not on a missing folder.
  fs::create_directories(library.base() / "old-folder");

  write_file(music / "plain.mp3", "audio");
  write_file(music / "target.mp3", "inside");
  fs::create_symlink(outside / "secret.mp3", music / "escape.mp3");
  fs::create_symlink("target.mp3", music / "inner-link.mp3");
  // For linked-folder/deep.mp3 the last path component is a regular file and the link sits above
  // it, so a check of the file alone would miss it.
  fs::create_symlink(outside, music / "linked-folder");
  write_file(outside / "deep.mp3", "deep");
  write_file(music / "._plain.mp3", "companion");
  write_file(music / "__MACOSX" / "plain.mp3", "companion");
  // The directory has a track's name, so the name alone does not give it away.
  fs::create_directories(music / "folder.mp3");
  ::mkfifo((music / "fifo.mp3").c_str(), 0600);

  const std::string sidecar_message =
      "This item is a macOS metadata file, not playable audio. Rescan the home library to "
      "remove its old entry.";
  struct Case {
    const char* name;
    std::string id;
    unsigned status;
    std::string message;
  };
  // The rows are added while this array is built, so all of them exist before the first case runs.
  // The files behind the 403 and 400 cases are on disk, which sets those refusals apart from an
  // offline track. The FIFO has no writer: a plain blocking open for reading would hang the test
  // instead of failing it.
  const Case cases[] = {
      {"unknown id", std::string(64, 'a'), 404, "Track not found."},
      {"folder no longer selected",
       library.add({.path = (library.base() / "old-folder/a.mp3").string(),
                    .root = (library.base() / "old-folder").string()}),
       404, "This music folder is no longer selected."},
      {"missing file", library.add({.path = "gone.mp3"}), 404, "Drive or track is offline."},
      {"a directory", library.add({.path = "folder.mp3"}), 404, "Drive or track is offline."},
      {"a FIFO does not block", library.add({.path = "fifo.mp3"}), 404,
       "Drive or track is offline."},
      {"link to a file outside", library.add({.path = "escape.mp3"}), 403,
       "Track is outside the music folder."},
      {"inside a linked folder", library.add({.path = "linked-folder/deep.mp3"}), 403,
       "Track is outside the music folder."},
      {"dot-dot out of the folder", library.add({.path = "../outside/secret.mp3"}), 403,
       "Track is outside the music folder."},
      {"AppleDouble companion", library.add({.path = "._plain.mp3"}), 400, sidecar_message},
      {"inside __MACOSX", library.add({.path = "__MACOSX/plain.mp3"}), 400, sidecar_message},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      tracks::open_track(*library.app(), test.id);
      // Reached only when open_track returns. The loop still goes on to the next case, but an
      // exception of another type would leave the test.
      ADD_FAILURE() << "not refused";
    } catch (const core::ApiError& error) {
      EXPECT_EQ(error.status, test.status);
      EXPECT_EQ(error.message, test.message);
    }
  }

  // A link that stays inside the folder resolves to its target, whether it is
  // written relative to its folder or as an absolute path.
  fs::create_symlink(music / "target.mp3", music / "absolute-link.mp3");
  for (const char* name : {"inner-link.mp3", "absolute-link.mp3"}) {
    SCOPED_TRACE(name);
    const auto linked = tracks::open_track(*library.app(), library.add({.path = name}));
    EXPECT_EQ(linked.path, music / "target.mp3");
    EXPECT_EQ(read_all(linked.file.get()), "inside");
  }
  // track_path returns just the path, for callers that need no descriptor.
  EXPECT_EQ(tracks::track_path(*library.app(), library.add({.path = "plain.mp3"})),
            music / "plain.mp3");
}

TEST(TrackPath, AFolderThatIsALinkIsRefused) {
  Library library;
  const fs::path real = library.base() / "real";
  write_file(real / "a.mp3", "audio");
  const fs::path link = library.base() / "link";
  fs::create_symlink(real, link);
  // The link itself is the selected folder and the row names it as its root. The refusal therefore
  // concerns the link; an unselected folder would give 404.
  library.set_roots({link});
  const std::string id = library.add({.path = (link / "a.mp3").string(), .root = link.string()});
  try {
    tracks::open_track(*library.app(), id);
    ADD_FAILURE() << "not refused";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, 403);
  }
}

TEST(TrackPath, TheCheckedDescriptorIsWhatIsServed) {
  Library library;
  write_file(library.music() / "a.mp3", "original");
  write_file(library.base() / "outside.mp3", "secret");
  const std::string id = library.add({.path = "a.mp3"});
  // The descriptor is opened here, before the swap, and track keeps it open until the end of the
  // test.
  const auto track = tracks::open_track(*library.app(), id);
  // The file is swapped for a link to a file outside after the check.
  fs::remove(library.music() / "a.mp3");
  fs::create_symlink(library.base() / "outside.mp3", library.music() / "a.mp3");
  // Removing the name does not remove the data while a descriptor holds it. Opening the path again
  // would follow the new link and read "secret".
  EXPECT_EQ(read_all(track.file.get()), "original");
  // 8 is the length of "original"; the file outside has 6 bytes, so the size too belongs to the
  // file that was checked.
  EXPECT_EQ(track.size, 8u);
}

}  // namespace
