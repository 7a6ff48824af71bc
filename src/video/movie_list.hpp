#pragma once
// The movie list without a search text, kept in memory once per state of the
// library and per order: each row rendered once, so that a page at any offset
// is a copy of bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct App;

namespace video {

// The answer of the movie list without a search text in the order `sort`, from
// `offset`, when the list kept in memory is that of the current state and the
// tool flags were looked up within the last second; nothing otherwise. Never
// blocks, so the I/O threads call it before handing a request to the pool.
std::optional<std::string> kept_movie_page(App& app, const std::string& sort, std::uint32_t offset);

// The same answer, computing the list and looking the tools up when needed.
// Blocking. Nothing when a row cannot be read or rendered: the SQL then answers
// page by page, as it always did.
std::optional<std::string> movie_page(App& app, const std::string& sort, std::uint32_t offset);

// The bytes the kept lists hold.
std::size_t kept_movie_bytes();

}  // namespace video
