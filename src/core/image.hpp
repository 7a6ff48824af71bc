#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The one wrapper around libvips. A picture is decoded only by the loader that its
// leading bytes name (PNG, JPEG, GIF, WebP, TIFF or BMP; never libvips' own guess
// over every format it knows), its size is checked against the limits from the
// header before any pixel is decoded, and it leaves as an 8-bit RGB JPEG.
namespace core::image {

// The picture could not be decoded within the limits, or not encoded.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Limits {
  int max_side = 0;             // largest width and largest height
  std::uint64_t max_bytes = 0;  // width × height × bytes per pixel of the decoded picture
};

// Whether the EXIF orientation is applied (the picture comes out upright) or ignored.
enum class Orientation { kAsStored, kUpright };
// Whether a JPEG is decoded at 1/2, 1/4 or 1/8 of its size when that still covers the box.
enum class ShrinkOnLoad { kOff, kOn };

struct Recipe {
  Limits limits;
  int box_width = 0;
  int box_height = 0;
  int quality = 0;
  Orientation orientation = Orientation::kAsStored;
  ShrinkOnLoad shrink = ShrinkOnLoad::kOff;
};

// Scales the picture to the largest size that fits the box with its aspect ratio
// kept (smaller pictures are enlarged; each side at least 1 pixel), drops any alpha
// channel and encodes it with the recipe's JPEG quality. Throws Error.
std::string fit_jpeg(std::string_view bytes, const Recipe& recipe);

// The same for a picture read through an open descriptor, from its start. The
// descriptor stays open and is never reopened by name.
std::string fit_jpeg(int descriptor, const Recipe& recipe);

// How many pixels of the picture have an 8-bit grey value above `threshold`, and
// how many pixels it has, decoded within `limits`. Throws Error.
struct Lightness {
  std::uint64_t lit = 0;
  std::uint64_t pixels = 0;
};
Lightness lightness(std::string_view bytes, int threshold, const Limits& limits);

}  // namespace core::image
