#pragma once
// The track list without a search text, kept in memory once per state of the
// library: the visible tracks in the list's order, and the favourites among
// them, each row rendered once. A page at any offset is then a copy of bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct App;

namespace tracks {

// The answer of the track list without a search text (all visible tracks, or
// the favourites among them) from `offset`, when the list kept in memory is
// that of the library's current state; nothing otherwise. Never blocks, so the
// I/O threads call it before handing a request to the blocking pool.
std::optional<std::string> kept_list_page(App& app, bool favorite, std::uint64_t offset);

// The same answer, computing the list for the state a new read sees when it is
// not kept yet. Blocking. Nothing when a row cannot be read or rendered: the
// SQL then answers page by page, as it always did.
std::optional<std::string> list_page(App& app, bool favorite, std::uint64_t offset);

// The bytes the kept list holds (0 when none is kept).
std::size_t kept_list_bytes();

}  // namespace tracks
