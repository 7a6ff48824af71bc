#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/descriptor.hpp"

struct App;

// The movie catalogue's records and the way back from a movie id to its file.
namespace video {

// One text subtitle stream inside a movie file; `index` is ffprobe's stream number.
struct Caption {
  std::uint32_t index = 0;
  std::string language;
  std::string title;
  std::string codec;
};

// One movie as the list hands it out; path, root and modified never leave the server.
struct Movie {
  std::string id;
  std::string title;
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string video_codec;
  std::string audio_codec;
  std::string format;
  std::uint64_t size = 0;
  double progress = 0;
  std::vector<Caption> captions;
};

nlohmann::json to_json(const Caption& caption);
nlohmann::json to_json(const Movie& movie);

// The stored form of the captions column: compact JSON, keys in the order index,
// language, title, codec.
std::string captions_text(const std::vector<Caption>& captions);
// Parses the captions column; throws when the text is not a list of complete records.
std::vector<Caption> parse_captions(std::string_view text);

// Whether the file name carries one of the nine movie extensions (ASCII case ignored).
bool supported(const std::filesystem::path& file);

// The canonical path of a movie's file, checked against the configured movie
// folders. Throws core::ApiError: 404 "Movie not found.", 404 "This movie folder is
// no longer selected.", 404 "Movie drive is offline.", 403 "Movie is outside its
// approved folder.". Blocking: the database and the file system are asked.
std::filesystem::path path(App& app, std::string_view id);

// A movie file opened once, after the checks of `path`; served from this
// descriptor, never reopened by name.
using MovieFile = core::OpenedFile;
// Opens the file `path` resolves and checks that the descriptor still names it
// (a link swapped in meanwhile is refused with 403). Blocking; throws core::ApiError.
MovieFile open_checked(App& app, std::string_view id);

}  // namespace video
