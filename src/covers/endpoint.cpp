#include "covers/handlers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "app/app.hpp"
#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "core/gates.hpp"
#include "core/http/message.hpp"
#include "core/image.hpp"
#include "core/recent.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "covers/covers.hpp"
#include "music/music.hpp"
#include "platform/platform.hpp"

namespace covers {
namespace {

constexpr std::size_t kMaxPictureBytes = 10'485'760;
constexpr std::size_t kMaxFolderEntries = 2'048;

// Artwork fits 800 x 1000 as a JPEG of quality 88, decoded within 16000 x 16000
// pixels and 64 MiB of pixel memory; a JPEG at least twice the box is decoded at
// a fraction of its size.
constexpr core::image::Recipe kArtwork{.limits = {16'000, 67'108'864},
                                       .box_width = 800,
                                       .box_height = 1'000,
                                       .quality = 88,
                                       .shrink = core::image::ShrinkOnLoad::kOn};

// Normalised pictures of recent answers. Decoding and fitting a picture costs
// far more than finding it again, and an album's tracks share their cover.
constexpr std::size_t kRecentPictureBytes = 32 * 1024 * 1024;

core::RecentBytes& recent_pictures() {
  static core::RecentBytes pictures(kRecentPictureBytes);
  return pictures;
}

// What a normalised picture is made from: the file it was read from (where in
// it, the file's identity and its state: a change of size, time or inode status
// makes a new key) and the box and quality it was fitted to.
std::string picture_key(std::string_view source, const struct stat& status) {
  std::string key(source);
  for (const auto number :
       {static_cast<std::int64_t>(status.st_dev), static_cast<std::int64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
        static_cast<std::int64_t>(status.st_mtim.tv_nsec),
        static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec),
        static_cast<std::int64_t>(kArtwork.box_width),
        static_cast<std::int64_t>(kArtwork.box_height),
        static_cast<std::int64_t>(kArtwork.quality)}) {
    key += ':' + std::to_string(number);
  }
  return key;
}

}  // namespace

Lightness lightness(std::string_view bytes, int threshold) {
  const core::image::Lightness counted = core::image::lightness(bytes, threshold, kArtwork.limits);
  return Lightness{counted.lit, counted.pixels};
}

std::string normalize(std::string_view bytes) {
  return core::image::fit_jpeg(bytes, kArtwork);
}

// ---------------------------------------------------------------------------
// Embedded pictures

namespace {

std::optional<std::string> first_decodable(const std::vector<tags::Picture>& pictures, bool front) {
  for (const tags::Picture& picture : pictures) {
    if ((picture.type == tags::kFrontCover) != front) continue;
    try {
      return normalize(picture.data);
    } catch (const std::exception&) {
      // An undecodable picture gives way to the next one.
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> embedded(const tracks::TrackFile& track) {
  std::string key;
  struct stat status {};
  if (::fstat(track.file.get(), &status) == 0) {
    key = picture_key("embedded", status);
    if (auto kept = recent_pictures().find(key)) return kept;
  }
  try {
    // Through the descriptor that was checked, read-only and with capped reads;
    // the name only tells the file type.
    const std::vector<tags::Picture> pictures =
        tags::pictures(track.file.get(), track.path, kMaxPictureBytes);
    std::optional<std::string> picture = first_decodable(pictures, true);
    if (!picture) picture = first_decodable(pictures, false);
    if (picture && !key.empty()) recent_pictures().keep(key, *picture);
    return picture;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Folder images

namespace {

// File names split like paths do: a leading dot belongs to the stem.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<int> music_rank(const std::string& stem, const std::string& media_stem) {
  if (stem == "cover") return 0;
  if (stem == "folder") return 1;
  if (stem == "front") return 2;
  if (stem == "album") return 3;
  if (stem == "albumart") return 4;
  if (stem.starts_with("albumart_") && stem.ends_with("_large")) return 5;
  if (stem == "albumartsmall") return 6;
  if (stem == media_stem) return 7;
  return std::nullopt;
}

std::optional<int> movie_rank(const std::string& stem, const std::string& media_stem) {
  if (stem.empty()) return std::nullopt;
  if (stem == media_stem + "-poster") return 0;
  if (stem == media_stem) return 1;
  if (stem == "poster") return 2;
  if (stem == "cover" || stem == "folder") return 3;
  return std::nullopt;
}

struct Candidate {
  int rank;
  std::filesystem::path path;  // relative to the root
  std::string name;
};

void collect(int root, const std::filesystem::path& folder, Mode mode,
             const std::string& media_stem, std::vector<Candidate>& all) {
  const int descriptor = platform::open_beneath(root, folder, O_RDONLY | O_DIRECTORY);
  if (descriptor < 0) return;
  DIR* listing = ::fdopendir(descriptor);
  if (!listing) {
    ::close(descriptor);
    return;
  }
  std::vector<Candidate> found;
  std::size_t entries = 0;
  while (entries < kMaxFolderEntries) {
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++entries;
    const NameParts parts = split_name(name);
    if (!parts.extension || !core::valid_utf8(*parts.extension)) continue;
    const std::string extension = core::ascii_lower(*parts.extension);
    if (extension != "jpg" && extension != "jpeg" && extension != "png" && extension != "webp") {
      continue;
    }
    const std::string stem = core::valid_utf8(parts.stem) ? core::ascii_lower(parts.stem) : "";
    const auto rank =
        mode == Mode::kMusic ? music_rank(stem, media_stem) : movie_rank(stem, media_stem);
    if (rank) found.push_back({*rank, folder / std::string(name), std::string(name)});
  }
  ::closedir(listing);
  std::sort(found.begin(), found.end(), [](const Candidate& left, const Candidate& right) {
    if (left.rank != right.rank) return left.rank < right.rank;
    return left.name < right.name;
  });
  all.insert(all.end(), found.begin(), found.end());
}

// The whole file, or nothing when it is larger than a picture may be.
std::optional<std::string> read_capped(const core::FileDescriptor& file) {
  std::string bytes;
  bytes.resize(kMaxPictureBytes + 1);
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > kMaxPictureBytes) return std::nullopt;
  bytes.resize(total);
  return bytes;
}

// The folder of `media` relative to `root`, when it lies under it.
std::optional<std::filesystem::path> relative_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& media) {
  const std::filesystem::path parent = media.parent_path();
  if (parent.empty()) return std::nullopt;
  auto position = parent.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    if (position == parent.end() || *position != part) return std::nullopt;
    ++position;
  }
  std::filesystem::path relative;
  for (; position != parent.end(); ++position) {
    if (!position->empty()) relative /= *position;
  }
  return relative;
}

}  // namespace

std::optional<std::string> local(const std::filesystem::path& root,
                                 const std::filesystem::path& media, Mode mode) {
  try {
    const auto relative = relative_folder(root, media);
    if (!relative) return std::nullopt;
    const std::string media_name = media.filename().string();
    if (media_name.empty()) return std::nullopt;
    const std::string media_stem = core::ascii_lower(core::lossy_utf8(split_name(media_name).stem));
    if (media_stem.empty()) return std::nullopt;

    core::FileDescriptor opened(platform::content_directory(root));

    std::vector<std::filesystem::path> folders{*relative};
    if (mode == Mode::kMusic && !relative->empty()) {
      const std::string last = relative->filename().string();
      if (core::valid_utf8(last)) {
        const std::string lowered = core::ascii_lower(last);
        if (lowered.starts_with("disc") || lowered.starts_with("disk") ||
            lowered.starts_with("cd")) {
          folders.push_back(relative->parent_path());
        }
      }
    }

    std::vector<Candidate> candidates;
    for (const auto& folder : folders) collect(opened.get(), folder, mode, media_stem, candidates);
    for (const Candidate& candidate : candidates) {
      // A FIFO or a directory named cover.jpg is skipped without waiting.
      struct stat status {};
      const core::FileDescriptor file =
          platform::open_file_beneath(opened.get(), candidate.path, status);
      if (!file) continue;
      const std::string key = picture_key("folder", status);
      if (auto kept = recent_pictures().find(key)) return kept;
      const auto bytes = read_capped(file);
      if (!bytes) continue;
      try {
        std::string picture = normalize(*bytes);
        recent_pictures().keep(key, picture);
        return picture;
      } catch (const std::exception&) {
        // Undecodable: the next candidate.
      }
    }
  } catch (const std::exception&) {
    // A refused folder or any other trouble: no local picture.
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Album mates

namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && core::ascii_lower(text) == lower;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

std::vector<tracks::TrackFile> album_candidates(App& app, const std::string& id,
                                                const std::string& root, const std::string& album,
                                                const std::string& album_artist) {
  // The scan's fallback names group unrelated tracks; they are no album.
  if (blank(album) || equals_ignoring_case(album, "unknown album") ||
      equals_ignoring_case(album_artist, "unknown artist")) {
    return {};
  }
  std::vector<std::string> ids;
  try {
    ids = tracks::album_mates(app, {root, album, album_artist}, id);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<tracks::TrackFile> paths;
  for (const std::string& mate : ids) {
    try {
      paths.push_back(tracks::open_track(app, mate));
    } catch (const std::exception&) {
      // A refused mate is left out.
    }
  }
  return paths;
}

// ---------------------------------------------------------------------------
// The endpoint

namespace {

constexpr const char* kNoCover =
    "No matching album cover. Add cover.jpg or enable online artwork on the host.";

// The track and its album mates are opened once and read through those
// descriptors only, so a file swapped afterwards is never read in their place.
struct TrackFacts {
  tracks::TrackFile track;
  std::string root;
  std::string album;
  std::string album_artist;
  std::vector<tracks::TrackFile> mates;
};

TrackFacts read_facts(App& app, const std::string& id) {
  TrackFacts facts;
  facts.track = tracks::open_track(app, id);
  auto place = tracks::album_place(app, id);
  if (!place) throw core::internal("The track row vanished");
  facts.root = std::move(place->root);
  facts.album = std::move(place->album);
  facts.album_artist = std::move(place->album_artist);
  facts.mates = covers::album_candidates(app, id, facts.root, facts.album, facts.album_artist);
  return facts;
}

std::optional<std::string> local_picture(const TrackFacts& facts) {
  if (auto picture = covers::embedded(facts.track)) return picture;
  if (auto picture = covers::local(facts.root, facts.track.path, covers::Mode::kMusic)) {
    return picture;
  }
  for (const auto& mate : facts.mates) {
    if (auto picture = covers::embedded(mate)) return picture;
  }
  return std::nullopt;
}

}  // namespace

Reply artwork(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string id = request.param("id");
  auto find_track = [app, id] { return read_facts(*app, id); };
  TrackFacts found = co_await core::blocking(find_track);
  auto facts = std::make_shared<const TrackFacts>(std::move(found));

  std::optional<std::string> picture;
  {
    core::Permit permit = co_await app->image_slots.acquire();
    auto find_local_picture = [facts] { return local_picture(*facts); };
    picture = co_await core::blocking(find_local_picture);
    // The permit is returned before the online step: a lookup may wait seconds on
    // the lookup gate, and holding a decoding slot meanwhile would starve posters
    // and photo previews.
  }
  if (!picture) {
    const covers::Settings settings = app->config.lock()->artwork;
    picture =
        co_await covers::cached_online(app, settings, "music", facts->album, facts->album_artist);
  }
  if (!picture) throw core::ApiError(kNoCover, 404);

  core::http::Response response;
  response.headers.set(boost::beast::http::field::content_type, "image/jpeg");
  response.headers.set(boost::beast::http::field::cache_control, "no-store");
  response.body = std::move(*picture);
  co_return response;
}

}  // namespace covers
