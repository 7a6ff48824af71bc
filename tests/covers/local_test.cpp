/*
 * Checks which local picture is chosen for a track or film, first from image files in its folders
 * and then from pictures embedded in the audio file. Pictures are numbered by their height, so a
 * test can compare a plain number with the one that which() reads back from the normalized answer.
 * The folder cases are a table: each row builds its own small library on disk and asks
 * covers::local() once. The embedded cases start from a silent file made by ffmpeg, add pictures
 * through TagLib and pass an opened descriptor to covers::embedded().
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "covers/covers.hpp"
#include "covers/handlers.hpp"
#include "support/covers.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using test::decode;
using test::make_image;
using test::write_file;

// Picture number k is 100 x 10k pixels, so its normalized height (80k) tells
// which picture an answer came from.
std::string marker(int k) {
  return make_image(100, 10 * k, 3, ".png");
}
// An empty answer stays empty, so "no picture" can be compared with an expected std::nullopt. A
// 100 x 30 picture is normalized to 800 x 240, and 240 / 80 gives 3. The numbers must stay at 12
// or below, since 100 x 130 would hit the height limit of 1000.
std::optional<int> which(const std::optional<std::string>& jpeg) {
  if (!jpeg) return std::nullopt;
  return decode(*jpeg).height / 80;
}

// 10 x 1024 x 1024 bytes. The cases below try this size and one byte more.
constexpr std::size_t kLimit = 10'485'760;

// A JPEG picture k padded with trailing bytes to exactly `size` bytes.
std::string padded(int k, std::size_t size) {
  std::string bytes = make_image(100, 10 * k, 3, ".jpg");
  // The size must be larger than the JPEG itself, because resize() would otherwise cut the picture
  // off.
  bytes.resize(size, '\0');
  return bytes;
}

struct File {
  // Relative to the library root of the case, as is Case::media.
  const char* path;
  std::string content;  // "dir" makes a directory, "link:" + target a symbolic link
};

// One library layout and the picture number expected from it. The media file itself is not
// created, only its folder: the search in folders works from its path alone.
struct Case {
  const char* name;
  std::vector<File> files;
  const char* media;
  covers::Mode mode;
  std::optional<int> expected;
};

TEST(LocalArtwork, SearchOrder) {
  const auto music = covers::Mode::kMusic;
  const auto movie = covers::Mode::kMovie;
  // A well-formed image of a kind that is refused, so the search has to move on to the next
  // candidate.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"/>";
  // Where several names compete, the files are mostly listed with the expected winner last, so
  // creation order does not explain the result. With "same rank: path order", both files are
  // called cover, and cover.jpg sorts before cover.png, hence 1. The disc folder cases fix how far
  // the search climbs: "A/Disk 2" falls back to A, while "A/Extras" does not, and a film's search
  // stays in its own folder even when that is called CD1.
  const Case cases[] = {
      {"cover beats Folder.JPG",
       {{"A/Folder.JPG", marker(1)}, {"A/cover.png", marker(2)}},
       "A/01.flac",
       music,
       2},
      {"same rank: path order",
       {{"A/cover.png", marker(2)}, {"A/cover.jpg", marker(1)}},
       "A/01.flac",
       music,
       1},
      {"named rows in order",
       {{"A/albumartsmall.jpg", marker(6)},
        {"A/albumart_{X}_large.jpg", marker(5)},
        {"A/albumart.jpg", marker(4)},
        {"A/album.webp", marker(3)},
        {"A/front.jpeg", marker(2)}},
       "A/01.flac",
       music,
       2},
      {"albumart_ large beats albumartsmall",
       {{"A/albumartsmall.jpg", marker(6)}, {"A/AlbumArt_{X}_Large.jpg", marker(5)}},
       "A/01.flac",
       music,
       5},
      {"the track's own stem comes last",
       {{"A/01 Song.jpg", marker(7)}, {"A/albumartsmall.jpg", marker(6)}},
       "A/01 Song.flac",
       music,
       6},
      {"the track's own stem", {{"A/01 Song.JPG", marker(7)}}, "A/01 Song.flac", music, 7},
      // A name that is not UTF-8 is matched as it is shown: one U+FFFD for each
      // ill-formed sequence, so a character cut short is one replacement, not one per byte.
      {"a Latin-1 stem as shown",
       {{"A/caf\xEF\xBF\xBD.jpg", marker(7)}},
       "A/caf\xE9.flac",
       music,
       7},
      {"a stem with a cut character as shown",
       {{"A/ab\xEF\xBF\xBD.jpg", marker(7)}, {"A/ab\xEF\xBF\xBD\xEF\xBF\xBD.jpg", marker(1)}},
       "A/ab\xE2\x82.flac",
       music,
       7},
      {"a track named cover", {{"A/cover.jpg", marker(1)}}, "A/cover.flac", music, 1},
      {"other names and extensions are ignored",
       {{"A/cover.gif", marker(1)},
        {"A/scan.jpg", marker(2)},
        {"A/.jpg", marker(3)},
        {"A/cover", marker(4)}},
       "A/01.flac",
       music,
       std::nullopt},
      {"disc folder first",
       {{"A/CD2/front.jpg", marker(2)}, {"A/cover.jpg", marker(1)}},
       "A/CD2/01.flac",
       music,
       2},
      {"then the disc folder's parent", {{"A/cover.jpg", marker(1)}}, "A/Disk 2/01.flac", music, 1},
      {"disc folder in the root", {{"cover.jpg", marker(1)}}, "disc1/01.flac", music, 1},
      {"other subfolders do not look up",
       {{"A/cover.jpg", marker(1)}},
       "A/Extras/01.flac",
       music,
       std::nullopt},
      {"a directory named cover.jpg",
       {{"A/cover.jpg", "dir"}, {"A/folder.jpg", marker(2)}},
       "A/01.flac",
       music,
       2},
      {"an SVG named cover.jpg",
       {{"A/cover.jpg", svg}, {"A/folder.jpg", marker(2)}},
       "A/01.flac",
       music,
       2},
      {"a truncated cover.jpg",
       {{"A/cover.jpg", make_image(50, 50, 3, ".jpg").substr(0, 200)}, {"A/folder.jpg", marker(2)}},
       "A/01.flac",
       music,
       2},
      {"one byte over 10 MiB",
       {{"A/cover.jpg", padded(1, kLimit + 1)}, {"A/folder.jpg", marker(2)}},
       "A/01.flac",
       music,
       2},
      {"exactly 10 MiB",
       {{"A/cover.jpg", padded(1, kLimit)}, {"A/folder.jpg", marker(2)}},
       "A/01.flac",
       music,
       1},
      {"a link out of the folder",
       {{"A/cover.jpg", "link:../../outside.png"}, {"A/folder.jpg", marker(2)}},
       "A/01.flac",
       music,
       2},
      {"a link inside the folder",
       {{"A/cover.jpg", "link:../shared.png"}, {"shared.png", marker(3)}},
       "A/01.flac",
       music,
       3},
      {"movie: its own poster first",
       {{"M/poster.jpg", marker(3)}, {"M/film-poster.jpg", marker(1)}, {"M/Film.jpg", marker(2)}},
       "M/Film.mkv",
       movie,
       1},
      {"movie: its own stem beats poster",
       {{"M/poster.jpg", marker(3)}, {"M/Film.jpg", marker(2)}},
       "M/Film.mkv",
       movie,
       2},
      {"movie: cover and folder tie, path order",
       {{"M/folder.jpg", marker(2)}, {"M/cover.jpg", marker(1)}},
       "M/Film.mkv",
       movie,
       1},
      {"movie: music names do not count",
       {{"M/front.jpg", marker(1)}},
       "M/Film.mkv",
       movie,
       std::nullopt},
      {"movie: no parent search", {{"poster.jpg", marker(1)}}, "CD1/Film.mkv", movie, std::nullopt},
      {"movie beside the root", {{"poster.jpg", marker(1)}}, "Film.mkv", movie, 1},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A new folder for each case, so no picture is left over from the one before.
    test::TempDir temp;
    // Canonical because a library path that contains a symbolic link is refused, and the system's
    // temporary folder may be behind one.
    const fs::path root = fs::canonical(temp.path()) / "library";
    fs::create_directories(root);
    // Lies next to the library. From library/A the link "../../outside.png" leads here, so a 9
    // would mean that the search had followed a link out of the library.
    write_file(temp.path() / "outside.png", marker(9));
    for (const File& file : test_case.files) {
      const fs::path path = root / file.path;
      if (file.content == "dir") {
        fs::create_directories(path);
      } else if (file.content.starts_with("link:")) {
        // Creating a symbolic link does not create the folders above it.
        fs::create_directories(path.parent_path());
        // Drops the five characters of "link:". The target need not exist yet: shared.png is
        // written after the link that points to it.
        fs::create_symlink(file.content.substr(5), path);
      } else {
        write_file(path, file.content);
      }
    }
    const fs::path media = root / test_case.media;
    // Some cases put no file into the media's own folder, such as "A/Disk 2", yet the folder has
    // to exist to be searched.
    fs::create_directories(media.parent_path());
    EXPECT_EQ(which(covers::local(root, media, test_case.mode)), test_case.expected);
  }
}

TEST(LocalArtwork, RefusedFolders) {
  test::TempDir temp;
  const fs::path real = fs::canonical(temp.path()) / "real";
  write_file(real / "A" / "cover.jpg", marker(1));
  fs::create_symlink(real, fs::canonical(temp.path()) / "link");
  // The same picture is found by its real path, so the refusals below are due to the paths and not
  // to the picture.
  EXPECT_EQ(which(covers::local(real, real / "A" / "01.flac", covers::Mode::kMusic)), 1);
  // A configured folder reached through a link, and a file outside the folder.
  EXPECT_FALSE(covers::local(temp.path() / "link", temp.path() / "link" / "A" / "01.flac",
                             covers::Mode::kMusic));
  EXPECT_FALSE(covers::local(real / "A", real / "01.flac", covers::Mode::kMusic));
  // A folder that does not exist gives an empty answer, not an exception.
  EXPECT_FALSE(covers::local(real / "missing", real / "missing" / "01.flac", covers::Mode::kMusic));
}

// ---------------------------------------------------------------------------
// Embedded pictures

fs::path make_audio(const fs::path& path) {
  // ffmpeg picks the format from the file extension, so the same call makes FLAC and MP3 files.
  const auto result = test::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "anullsrc=r=8000:cl=mono", "-t", "0.2", path.string()});
  if (result.status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  return path;
}

// An audio file opened the way the artwork endpoint opens tracks.
tracks::TrackFile opened(const fs::path& path) {
  tracks::TrackFile track;
  // When the file cannot be opened, open() returns -1 and that is what is stored. The missing-file
  // check below relies on this: the failure has to surface as an empty answer from embedded().
  track.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  track.path = path;
  return track;
}

// Appends one picture, so repeated calls keep their order in the file. The type is the picture
// type number, 3 for a front and 4 for a back cover. The MIME type says PNG whatever the data is,
// which lets a test store broken bytes under a valid label.
void add_flac_picture(const fs::path& path, int type, const std::string& data) {
  TagLib::FLAC::File file(path.c_str());
  auto* picture = new TagLib::FLAC::Picture;
  picture->setType(static_cast<TagLib::FLAC::Picture::Type>(type));
  picture->setMimeType("image/png");
  picture->setData(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())));
  // The file object owns the picture from here on and deletes it.
  file.addPicture(picture);
  file.save();
}

// Answers are kept by the picture file's identity and state: a picture replaced
// by one of the same size at a later time is read again, and so is a track
// whose embedded picture changed.
TEST(LocalArtwork, AChangedPictureIsReadAgain) {
  test::TempDir temp;
  const fs::path root = temp.path() / "music";
  const fs::path cover = root / "A/cover.jpg";
  // Both versions are padded to 40,000 bytes, so the size cannot give the change away.
  write_file(cover, padded(1, 40'000));
  const fs::path media = root / "A/01.flac";
  EXPECT_EQ(which(covers::local(root, media, covers::Mode::kMusic)), 1);
  EXPECT_EQ(which(covers::local(root, media, covers::Mode::kMusic)), 1);
  const auto first = fs::last_write_time(cover);
  write_file(cover, padded(2, 40'000));
  // Two quick writes could end up with the same timestamp. Setting the time one second later makes
  // the difference certain.
  fs::last_write_time(cover, first + std::chrono::seconds(1));
  EXPECT_EQ(which(covers::local(root, media, covers::Mode::kMusic)), 2);

  const fs::path silent = make_audio(temp.path() / "silent.flac");
  const fs::path track = temp.path() / "track.flac";
  fs::copy_file(silent, track);
  add_flac_picture(track, 3, marker(1));
  EXPECT_EQ(which(covers::embedded(opened(track))), 1);
  EXPECT_EQ(which(covers::embedded(opened(track))), 1);
  // Copying the silent file over the track removes picture 1, so picture 3 is the only one in it
  // afterwards.
  fs::copy_file(silent, track, fs::copy_options::overwrite_existing);
  add_flac_picture(track, 3, marker(3));
  EXPECT_EQ(which(covers::embedded(opened(track))), 3);
}

TEST(EmbeddedArtwork, FrontCoversFirst) {
  constexpr int kFront = 3;
  constexpr int kBack = 4;
  // Starts with the PNG signature but has no image behind it, so it passes for a PNG until it is
  // decoded.
  const std::string broken = "\x89PNG\r\n\x1A\nbroken";
  struct Picture {
    int type;
    std::string data;
  };
  struct EmbeddedCase {
    const char* name;
    std::vector<Picture> pictures;
    std::optional<int> expected;
  };
  // Pictures are stored in the order listed. With broken front, back 1 and front 3 the answer is
  // 3, so the second front is tried before the back cover that precedes it.
  const EmbeddedCase cases[] = {
      {"front beats an earlier back cover", {{kBack, marker(1)}, {kFront, marker(2)}}, 2},
      {"only a back cover", {{kBack, marker(1)}}, 1},
      {"a broken front gives way to the next front",
       {{kFront, broken}, {kBack, marker(1)}, {kFront, marker(3)}},
       3},
      {"broken fronts give way to other pictures", {{kFront, broken}, {kBack, marker(1)}}, 1},
      {"nothing decodable", {{kFront, broken}}, std::nullopt},
      {"no pictures", {}, std::nullopt},
  };
  test::TempDir temp;
  const fs::path silent = make_audio(temp.path() / "silent.flac");
  for (const EmbeddedCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const fs::path file = temp.path() / "track.flac";
    // Overwriting restores a file without pictures; otherwise those of earlier cases would pile
    // up.
    fs::copy_file(silent, file, fs::copy_options::overwrite_existing);
    for (const Picture& picture : test_case.pictures)
      add_flac_picture(file, picture.type, picture.data);
    EXPECT_EQ(which(covers::embedded(opened(file))), test_case.expected);
  }
  EXPECT_FALSE(covers::embedded(opened(temp.path() / "missing.flac")));
  // The name promises MP3 but the content is plain text, so the extension alone must not lead to a
  // picture.
  write_file(temp.path() / "noise.mp3", "not audio at all");
  EXPECT_FALSE(covers::embedded(opened(temp.path() / "noise.mp3")));
}

TEST(EmbeddedArtwork, Id3PicturesOfMp3) {
  test::TempDir temp;
  const fs::path file = make_audio(temp.path() / "track.mp3");
  {
    // The enclosing block closes this file object before the track is opened again for reading.
    TagLib::MPEG::File mpeg(file.c_str());
    // The argument creates the tag if the file has none, so the pointer can be used without a
    // check.
    auto* tag = mpeg.ID3v2Tag(true);
    // The back cover is added first, so taking the first frame in the file would give 1 and not 2.
    for (const auto& [type, k] : {std::pair{TagLib::ID3v2::AttachedPictureFrame::BackCover, 1},
                                  std::pair{TagLib::ID3v2::AttachedPictureFrame::FrontCover, 2}}) {
      auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
      frame->setType(type);
      frame->setMimeType("image/png");
      const std::string data = marker(k);
      frame->setPicture(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())));
      // The tag takes ownership of the frame.
      tag->addFrame(frame);
    }
    mpeg.save();
  }
  EXPECT_EQ(which(covers::embedded(opened(file))), 2);
}

TEST(EmbeddedArtwork, ReadsTheOpenedFileNotWhatItsNameLaterNames) {
  test::TempDir temp;
  const fs::path silent = make_audio(temp.path() / "silent.flac");
  const fs::path track = temp.path() / "track.flac";
  const fs::path other = temp.path() / "other.flac";
  fs::copy_file(silent, track);
  fs::copy_file(silent, other);
  add_flac_picture(track, 3, marker(1));
  add_flac_picture(other, 3, marker(2));
  // The descriptor must be taken before the name changes. Removing the name afterwards leaves the
  // open file readable, while the path now leads to a track with picture 2. Reading by path would
  // therefore give 2.
  const tracks::TrackFile file = opened(track);
  fs::remove(track);
  fs::create_symlink(other, track);
  EXPECT_EQ(which(covers::embedded(file)), 1);
}

}  // namespace
