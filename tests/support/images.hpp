#pragma once
// Pictures made and read back with libvips at test time, and whole-file writes.
#include <filesystem>
#include <string>

namespace test {

// A solid picture of that size, band count and grey value, in the format of the
// suffix (".png", ".jpg", ".gif", ".webp", ".tif").
std::string make_image(int width, int height, int bands, const std::string& suffix,
                       double value = 128);

// A picture with a horizontal gradient in the format of the suffix, with the
// EXIF orientation tag when given (JPEG).
std::string picture(int width, int height, int bands, const std::string& suffix,
                    int orientation = 0);

// What a JPEG answer holds; all zero when it is not a JPEG libvips can read.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool jpeg = false;   // starts with the JPEG signature
  bool uchar = false;  // 8 bits per band
};
Decoded decode(const std::string& jpeg);

// Writes the bytes to the file, creating its folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace test
