/*
 * Builds small test pictures as chains of libvips operations, encodes them to bytes in memory, and
 * reads JPEG bytes back into a few header facts. Every step passes through checked(), which turns
 * a failure into an exception and a result into an owning handle. The functions that use libvips
 * start it first.
 */
#include "support/images.hpp"

#include <glib.h>
#include <vips/vips.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace test {
namespace {

void start_vips() {
  static std::once_flag once;
  // If the start throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (VIPS_INIT("vorlin_tests") != 0) throw std::runtime_error("vips did not start");
  });
}

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Takes the image an operation made, or throws libvips' error.
Image checked(int status, VipsImage*& out) {
  // The reference is read only after the operation, the other argument, has filled it in. Clearing
  // it leaves the returned handle as the sole owner and the variable ready for the next step.
  VipsImage* made = out;
  out = nullptr;
  if (status != 0 || made == nullptr) throw std::runtime_error(vips_error_buffer());
  return Image(made);
}

std::string encoded(VipsImage* image, const std::string& suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(image, suffix.c_str(), &buffer, &length, nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

}  // namespace

std::string make_image(int width, int height, int bands, const std::string& suffix, double value) {
  start_vips();
  VipsImage* out = nullptr;
  Image base = checked(vips_black(&out, width, height, "bands", bands, nullptr), out);
  // Adds the value to an all-zero image, so 128 gives 128 in each band; the cast below clips to
  // 0..255.
  Image shaded = checked(vips_linear1(base.get(), &out, 1.0, value, nullptr), out);
  Image ready = checked(vips_cast(shaded.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
  return encoded(ready.get(), suffix);
}

std::string picture(int width, int height, int bands, const std::string& suffix, int orientation) {
  start_vips();
  VipsImage* out = nullptr;
  Image ramp = checked(vips_xyz(&out, width, height, nullptr), out);
  Image x = checked(vips_extract_band(ramp.get(), &out, 0, nullptr), out);
  // Maps the column number to brightness: at width 51 the factor is 5, so column 10 becomes 50 and
  // the last one 250.
  Image scaled = checked(vips_linear1(x.get(), &out, 255.0 / std::max(1, width), 0, nullptr), out);
  // The same ramp is repeated for each band; these pointers are borrowed from `scaled`.
  std::vector<VipsImage*> copies(static_cast<std::size_t>(bands), scaled.get());
  Image joined = checked(vips_bandjoin(copies.data(), &out, bands, nullptr), out);
  Image ready = checked(vips_cast(joined.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
  if (bands >= 3) {
    ready = checked(
        vips_copy(ready.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
  }
  if (orientation > 0) vips_image_set_int(ready.get(), "orientation", orientation);
  return encoded(ready.get(), suffix);
}

Decoded decode(const std::string& jpeg) {
  start_vips();
  Decoded decoded;
  // Set before decoding, so damaged data can report the signature and still have zero sizes.
  decoded.jpeg = jpeg.size() > 3 && jpeg.compare(0, 3, "\xFF\xD8\xFF") == 0;
  VipsImage* raw = nullptr;
  if (vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &raw, nullptr) != 0) {
    // libvips appends to its error buffer, so an expected failure left there would show up in a
    // later exception's text.
    vips_error_clear();
    return decoded;
  }
  Image image(raw);
  decoded.width = image->Xsize;
  decoded.height = image->Ysize;
  decoded.bands = image->Bands;
  decoded.uchar = image->BandFmt == VIPS_FORMAT_UCHAR;
  return decoded;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace test
