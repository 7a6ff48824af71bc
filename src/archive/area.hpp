#pragma once
// What the archive's own files share: the two areas, their folders, the area
// check and the confined opening of an entry.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.hpp"

struct App;
namespace core::http {
struct Request;
}
namespace core::db {
class Connection;
}

namespace archive {

inline constexpr std::string_view kPhotos = "photos";
inline constexpr std::string_view kFiles = "files";

// Creates the indexes of the archive table that are missing.
void build_indexes(core::db::Connection& connection);

// When the archive table holds no rows at all, drops its index of ids, so that
// the first scan adds its rows without keeping them in order row by row, and
// says so; build_indexes then makes it in one pass. Meanwhile reads by id scan
// the table, and a second id of the same row is not refused: the caller writes
// each id once.
bool set_indexes_aside(core::db::Connection& connection);

// Drops the first pages of the listings kept for password sessions (see list),
// whose folders' online flags a scan may have found changed.
void forget_first_pages();

// Exactly "photos" or "files", letter case included.
bool known_kind(std::string_view kind);

// A copy of the area's configured folders; empty for any other kind. Takes the
// configuration lock only for the copy: never call it while holding App::db.
std::vector<std::filesystem::path> roots(App& app, std::string_view kind);

// The SHA-256 of "kind:path" as 64 lowercase hex digits, over the path's own
// bytes: the text of a UTF-8 path, and for any other path the bytes that tell it
// apart from the paths that read the same once invalid bytes are replaced.
std::string entry_id(std::string_view kind, std::string_view path);

// The key the area check looks the caller up by: the digest of the request's
// session token, or "" without one. Taken on the I/O thread, so that blocking jobs
// never hold on to the request.
std::string session_key(const core::http::Request& request);

// Whether the session may use the area (see archive::allowed). Blocking.
bool allowed_session(App& app, const std::string& key, std::string_view kind);

// 400 "Unknown library area." for any kind but the two; 403 when the session may
// not use the area. Blocking.
void require(App& app, const std::string& key, std::string_view kind);

// Extensions (lower case, without the dot) that get an image or a text preview.
bool image_preview(std::string_view extension);
bool text_preview(std::string_view extension);

// An entry opened for reading, beneath its configured folder.
struct Entry {
  core::FileDescriptor file;  // a regular file, in blocking mode; read from this only
  std::string name;
  std::string extension;
  std::uint64_t size = 0;  // at the moment of opening
};

// Finds the entry's row and opens its file so that it cannot lead outside the
// row's folder. Blocking. Throws core::ApiError with the user-facing refusals.
Entry open(App& app, std::string_view kind, std::string_view id);

}  // namespace archive

namespace archive {
// The name in the extended-value form of a content-disposition filename*: ASCII
// letters, digits, "-", "." and "_" kept, every other byte as "%XX".
std::string attachment_name(std::string_view name);
}  // namespace archive
