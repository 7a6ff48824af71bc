/*
 * Scales a picture into a box and returns it as a JPEG, or counts how many of its pixels are
 * lighter than a threshold. Both jobs begin alike: sniff picks the format from the leading bytes,
 * then decode_bmp, or load followed by check_limits, yields an Image. Each conversion then goes
 * through step, which wraps the new libvips image and lets it replace the one before. Except for
 * BMP the chain is lazy, so sizes are checked on the header before the pixels are asked for.
 * start_vips has to come before the first libvips call, and libvips failures leave as Error with
 * the library's own text.
 */
#include "core/image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace core::image {
namespace {

void discard_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libvips is set up once for the process: no operation cache (every image is new),
// a small worker count per pipeline (at most a few decodes run at once), and its
// warnings about damaged files kept out of the server log.
void start_vips() {
  static std::once_flag once;
  // If the start throws, call_once leaves the flag unset, so the next picture tries again.
  std::call_once(once, [] {
    if (VIPS_INIT("vorlin") != 0) throw Error("The image library did not start");
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(2);
    // Only these two levels are dropped; critical messages of the same domain still reach GLib's
    // default handler.
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      discard_log, nullptr);
  });
}

// Gives back one reference instead of freeing. A later pipeline stage holds its own reference to
// its input, which is why an Image can be overwritten by the stage built on it.
struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, ObjectDeleter>;
using Source = std::unique_ptr<VipsSource, ObjectDeleter>;

[[noreturn]] void fail(const char* what) {
  // Copied before the clear, because the pointer leads into libvips' own buffer. Without the
  // clear, this text would turn up again in the next failure's message.
  const std::string detail = vips_error_buffer();
  vips_error_clear();
  throw Error(detail.empty() ? std::string(what) : std::string(what) + ": " + detail);
}

enum class Format { kJpeg, kPng, kGif, kWebp, kTiff, kBmp };

// Enough leading bytes to tell the formats apart.
constexpr std::size_t kSniffBytes = 12;

// Input shorter than a signature does not match it, so an empty or tiny file ends as nullopt and
// not as an error here.
std::optional<Format> sniff(std::string_view bytes) {
  const auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
  if (starts("\xFF\xD8\xFF")) return Format::kJpeg;
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return Format::kPng;
  if (starts("GIF87a") || starts("GIF89a")) return Format::kGif;
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
  // throws when its start lies past the end; other RIFF files, such as WAV, fall through.
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return Format::kWebp;
  // The lengths are explicit because the signatures contain a NUL, which would end a plain literal
  // early. The two forms are the little-endian and big-endian byte orders.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
    return Format::kTiff;
  }
  if (starts("BM")) return Format::kBmp;
  return std::nullopt;
}
// The caller must have checked that at + 3 is inside the view. Bytes are taken from the highest
// down: 10 27 00 00 gives 0x2710, or 10000. The unsigned cast keeps bytes above 0x7F from being
// sign-extended.
std::uint32_t little32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint16_t little16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Sides are tested first, so the casts below see positive numbers only. A size exactly at a limit
// passes. 4000 x 3000 at 3 bytes per pixel counts as 36,000,000 bytes.
void check_limits(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel,
                  const Limits& limits) {
  if (width < 1 || height < 1 || width > limits.max_side || height > limits.max_side) {
    fail("Image too large");
  }
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * bytes_per_pixel >
      limits.max_bytes) {
    fail("Image too large");
  }
}

// libvips has no BMP reader of its own (only through ImageMagick, which would
// bring every other format with it), so uncompressed BMPs are read here: 1, 4, 8,
// 24 and 32 bits per pixel, and 16 and 32 bits with bit-field masks.
Image decode_bmp(std::string_view bytes, const Limits& limits) {
  // 14 bytes of file header plus the 12 of the shortest info header; the last field read in that
  // branch ends at byte 25.
  if (bytes.size() < 26) fail("Truncated BMP");
  const std::uint32_t pixel_offset = little32(bytes, 10);
  const std::uint32_t header_size = little32(bytes, 14);
  std::int64_t width = 0;
  std::int64_t height = 0;
  unsigned bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t palette_count = 0;
  std::size_t palette_entry = 4;
  // The short header has 16-bit sizes, no compression or palette count, and palette entries of
  // three bytes, so the defaults above stay in force for the missing fields.
  if (header_size == 12) {
    width = little16(bytes, 18);
    height = static_cast<std::int16_t>(little16(bytes, 20));
    bits = little16(bytes, 24);
    palette_entry = 3;
  } else if (header_size >= 40 && bytes.size() >= 14 + std::size_t{40}) {
    width = static_cast<std::int32_t>(little32(bytes, 18));
    height = static_cast<std::int32_t>(little32(bytes, 22));
    bits = little16(bytes, 28);
    compression = little32(bytes, 30);
    palette_count = little32(bytes, 46);
  } else {
    fail("Unsupported BMP");
  }
  // A negative height marks rows stored from the top down. The 64-bit type lets even the smallest
  // 32-bit value be negated; a negative width is left for check_limits to refuse.
  const bool top_down = height < 0;
  if (top_down) height = -height;
  // Three bytes per pixel is the size of the decoded result, whatever the depth in the file. This
  // has to precede the allocation of pixels.
  check_limits(width, height, 3, limits);

  // Masks for red, green and blue when the file brings none: 8 bits each at depth 32, 5 bits each
  // at depth 16.
  std::uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
  if (bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  if (compression == 3 && (bits == 16 || bits == 32)) {
    if (bytes.size() < 14 + std::size_t{40} + 12) fail("Truncated BMP");
    // Offset 54 is 14 + 40: directly behind a 40-byte header, and the place of the same fields
    // inside the longer ones.
    for (int i = 0; i < 3; ++i) masks[i] = little32(bytes, 54 + 4 * i);
  } else if (compression != 0) {
    fail("Unsupported BMP compression");
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    fail("Unsupported BMP depth");
  }

  std::vector<unsigned char> palette;
  if (bits <= 8) {
    // Zero stands for a full palette, and larger counts are cut to what the depth can address: at
    // 4 bits, both 0 and 300 give 16 entries.
    const std::uint32_t count =
        palette_count == 0 ? (1u << bits) : std::min(palette_count, 1u << bits);
    const std::size_t start = 14 + header_size;
    if (start + count * palette_entry > bytes.size()) fail("Truncated BMP");
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = start + i * palette_entry;
      // Entries are stored blue, green, red and kept here as red, green, blue; the fourth byte of
      // a long entry is ignored.
      palette.push_back(static_cast<unsigned char>(bytes[at + 2]));
      palette.push_back(static_cast<unsigned char>(bytes[at + 1]));
      palette.push_back(static_cast<unsigned char>(bytes[at]));
    }
  }

  // Rows are padded to whole 4-byte units. Five pixels at 24 bits are 120 bits: (120 + 31) / 32 =
  // 4 units, so 16 bytes of which 15 carry pixels.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(bits) * width + 31) / 32) * 4;
  // The offset is tested first, since the unsigned subtraction would wrap if it lay past the end.
  // After this check, each row read below lies inside bytes.
  if (pixel_offset > bytes.size() || stride * height > bytes.size() - pixel_offset) {
    fail("Truncated BMP");
  }
  // Spreads a masked field over 0 to 255. With mask 0x7C00 the shift is 10 and the maximum 31, so
  // a field of 31 becomes 255 and one of 16 becomes 131. An empty mask gives 0 and must return
  // early, as ctz of zero is undefined.
  const auto channel = [](std::uint32_t value, std::uint32_t mask) -> unsigned char {
    if (mask == 0) return 0;
    const int shift = __builtin_ctz(mask);
    const std::uint32_t maximum = mask >> shift;
    return static_cast<unsigned char>(((value & mask) >> shift) * 255 / maximum);
  };

  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3));
  for (std::int64_t row = 0; row < height; ++row) {
    // In a bottom-up file of 4 rows, output row 0 comes from stored row 3.
    const std::int64_t source_row = top_down ? row : height - 1 - row;
    const auto* line =
        reinterpret_cast<const unsigned char*>(bytes.data() + pixel_offset + source_row * stride);
    unsigned char* out = pixels.data() + row * width * 3;
    for (std::int64_t x = 0; x < width; ++x, out += 3) {
      if (bits <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        const unsigned byte = line[bit / 8];
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 starts at bit 8, so byte 1
        // is shifted by 4 for its upper half; x = 3 is shifted by 0 for the lower half.
        const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // The file's palette may have fewer entries than the depth can address; indexes beyond it
        // become black.
        if (index * 3 + 2 < palette.size()) {
          std::memcpy(out, palette.data() + index * 3, 3);
        } else {
          out[0] = out[1] = out[2] = 0;
        }
      } else if (bits == 24) {
        out[0] = line[x * 3 + 2];
        out[1] = line[x * 3 + 1];
        out[2] = line[x * 3];
      } else {
        const std::uint32_t value =
            bits == 16
                ? static_cast<std::uint32_t>(line[x * 2] | (line[x * 2 + 1] << 8))
                : static_cast<std::uint32_t>(line[x * 4] | (line[x * 4 + 1] << 8) |
                                             (line[x * 4 + 2] << 16) |
                                             (static_cast<std::uint32_t>(line[x * 4 + 3]) << 24));
        for (int i = 0; i < 3; ++i) out[i] = channel(value, masks[i]);
      }
    }
  }
  // The copying constructor is needed because pixels is destroyed on return while the image lives
  // on.
  Image image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), static_cast<int>(width),
                                              static_cast<int>(height), 3, VIPS_FORMAT_UCHAR));
  if (!image) fail("Could not hold the image");
  return image;
}

// Where the picture comes from: bytes in memory or an open file.
struct Input {
  std::string_view bytes;
  // A descriptor of 0 or more selects the file and bytes is then not read; -1 selects bytes.
  // Neither is owned here.
  int descriptor = -1;
};

// A fresh libvips source over the descriptor, reading from the file's start. The
// source reads a duplicate of the descriptor, which shares its file offset.
Source source_of(int descriptor) {
  // Needed for each load, because an earlier one may have moved the offset: the second JPEG load
  // must find the header again.
  if (::lseek(descriptor, 0, SEEK_SET) < 0) throw Error("Could not read the image");
  Source source(vips_source_new_from_descriptor(descriptor));
  if (!source) fail("Could not read the image");
  return source;
}

// Opens the picture through the one loader of its format. Only the header is read
// here; pixels are decoded later, when the pipeline pulls them, after the limits
// were checked. `shrink` (1, 2, 4 or 8) applies to JPEG only.
Image load(const Input& input, Format format, int shrink) {
  VipsImage* raw = nullptr;
  // Starts as a failure, so a format with no loader call, which is BMP, ends in fail below.
  int status = -1;
  if (input.descriptor < 0) {
    // The loader takes a non-const pointer but does not copy the data, so the bytes must outlive
    // the returned image.
    void* data = const_cast<char*>(input.bytes.data());
    const std::size_t size = input.bytes.size();
    switch (format) {
      case Format::kJpeg:
        status = vips_jpegload_buffer(data, size, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                      VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr);
        break;
      case Format::kPng:
        status = vips_pngload_buffer(data, size, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                     VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kGif:
        status = vips_gifload_buffer(data, size, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                     VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kWebp:
        status = vips_webpload_buffer(data, size, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                      VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kTiff:
        status = vips_tiffload_buffer(data, size, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                      VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kBmp:
        break;
    }
  } else {
    // The loaded image holds its own reference to the source, so this one may go at the end of the
    // block.
    const Source source = source_of(input.descriptor);
    switch (format) {
      case Format::kJpeg:
        status = vips_jpegload_source(source.get(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                      "fail_on", VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr);
        break;
      case Format::kPng:
        status = vips_pngload_source(source.get(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                     "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kGif:
        status = vips_gifload_source(source.get(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                     "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kWebp:
        status = vips_webpload_source(source.get(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                      "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kTiff:
        status = vips_tiffload_source(source.get(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                      "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
        break;
      case Format::kBmp:
        break;
    }
  }
  if (status != 0 || raw == nullptr) fail("Could not read the image");
  return Image(raw);
}

// The whole file behind a descriptor, for the BMP reader, which works in memory.
std::string read_all(int descriptor, std::uint64_t cap) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) throw Error("Could not read the image");
  // Compared before the string is allocated, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(status.st_size) > cap) throw Error("Image too large");
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  // pread may return less than asked, hence the loop. If the file shrank after fstat, the loop
  // stops at its end and the string is cut to what was read, leaving decode_bmp to judge it.
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// pread leaves the file offset alone. A file shorter than the sniffed length gives a shorter
// string, which sniff can handle.
std::string leading_bytes(const Input& input) {
  if (input.descriptor < 0) return std::string(input.bytes.substr(0, kSniffBytes));
  std::string bytes(kSniffBytes, '\0');
  ssize_t got = -1;
  do {
    got = ::pread(input.descriptor, bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw Error("Could not read the image");
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

// out is a reference for a reason: the call that fills it is the other argument, and the order of
// evaluating arguments is unspecified. A value could be copied before the call and still be null.
Image step(int status, VipsImage*& out) {
  if (status != 0 || out == nullptr) fail("Could not convert the image");
  return Image(out);
}

// The largest JPEG decoding shrink that still leaves at least the wanted size.
int jpeg_shrink(const VipsImage& header, int width, int height) {
  // Tried from the largest down. For 4000 x 3000 and a wanted 400 x 300, 8 passes (3200 x 2400
  // fits); for a wanted 1000 x 750, 8 fails and 4 fits exactly. The wide product avoids int
  // overflow.
  for (const int shrink : {8, 4, 2}) {
    if (header.Xsize >= static_cast<std::int64_t>(width) * shrink &&
        header.Ysize >= static_cast<std::int64_t>(height) * shrink) {
      return shrink;
    }
  }
  return 1;
}

// Opens at full size, works out the target from the header, reopens a JPEG at a reduced size if
// that helps, then drops alpha, scales, turns, converts to 8-bit sRGB and encodes.
std::string fit(const Input& input, const Recipe& recipe) {
  start_vips();
  const auto format = sniff(leading_bytes(input));
  if (!format) throw Error("Unknown image format");

  Image image;
  if (*format == Format::kBmp) {
    if (input.descriptor < 0) {
      image = decode_bmp(input.bytes, recipe.limits);
    } else {
      // A BMP file holds at most a few bytes per pixel beyond the decoded three.
      image = decode_bmp(read_all(input.descriptor, recipe.limits.max_bytes * 2), recipe.limits);
    }
  } else {
    image = load(input, *format, 1);
    // Uses the picture's real pixel size, so 16-bit samples and alpha count: a 16-bit RGBA picture
    // takes 8 bytes per pixel.
    check_limits(image->Xsize, image->Ysize, VIPS_IMAGE_SIZEOF_PEL(image.get()), recipe.limits);
  }

  // The box applies to the upright picture; orientations 5 to 8 turn it a quarter,
  // so the stored picture is scaled to the swapped size and turned afterwards,
  // when it is small.
  const int orientation =
      recipe.orientation == Orientation::kUpright ? vips_image_get_orientation(image.get()) : 1;
  const bool quarter_turn = orientation >= 5 && orientation <= 8;
  const double upright_width = quarter_turn ? image->Ysize : image->Xsize;
  const double upright_height = quarter_turn ? image->Xsize : image->Ysize;
  // The tighter side decides: 4000 x 3000 in an 800 x 800 box gives 0.2, so 800 x 600. The factor
  // is not capped at 1, so smaller pictures are enlarged to the box.
  const double factor =
      std::min(recipe.box_width / upright_width, recipe.box_height / upright_height);
  // Very long, thin pictures could round to zero on the short side; 1 is the least a side may
  // have.
  const int fitted_width = std::max(1, static_cast<int>(std::lround(upright_width * factor)));
  const int fitted_height = std::max(1, static_cast<int>(std::lround(upright_height * factor)));
  // Back to stored axes: a stored 4000 x 3000 picture with orientation 6 fits an 800 x 800 box as
  // 600 x 800 upright, so it is scaled to 800 x 600 before the turn.
  const int width = quarter_turn ? fitted_height : fitted_width;
  const int height = quarter_turn ? fitted_width : fitted_height;

  if (*format == Format::kJpeg && recipe.shrink == ShrinkOnLoad::kOn) {
    const int shrink = jpeg_shrink(*image, width, height);
    if (shrink > 1) {
      // Released before the reopening, so that two sources over one descriptor do not move the
      // shared offset at the same time.
      image.reset();
      image = load(input, *format, shrink);
    }
  }

  VipsImage* out = nullptr;
  // Alpha is the last band and is cut off without blending, so transparent areas show whatever
  // colour is stored beneath them.
  if (vips_image_hasalpha(image.get())) {
    image = step(vips_extract_band(image.get(), &out, 0, "n", image->Bands - 1, nullptr), out);
  }
  out = nullptr;
  // Each axis has its own factor, taken from the current size, which is already reduced if the
  // JPEG was reopened: from 500 to 400 wide is 0.8.
  image = step(vips_resize(image.get(), &out, static_cast<double>(width) / image->Xsize, "vscale",
                           static_cast<double>(height) / image->Ysize, nullptr),
               out);
  // Brings a scaled picture whose size missed the target to exactly width by height, anchored at
  // the top left; missing pixels repeat the edge.
  if (image->Xsize != width || image->Ysize != height) {
    out = nullptr;
    image = step(vips_gravity(image.get(), &out, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height,
                              "extend", VIPS_EXTEND_COPY, nullptr),
                 out);
  }
  if (orientation > 1 && orientation <= 8) {
    // Turning needs the pixels in any order; the scaled picture is small enough to
    // hold, and the sequential decoder behind it could not serve that order.
    VipsImage* held = vips_image_copy_memory(image.get());
    if (held == nullptr) fail("Could not convert the image");
    image.reset(held);
    out = nullptr;
    image = step(vips_autorot(image.get(), &out, nullptr), out);
  }
  out = nullptr;
  image = step(vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), out);
  // The encoder is given at most three bands of 8-bit samples; pictures already in that form skip
  // both steps.
  if (image->Bands > 3) {
    out = nullptr;
    image = step(vips_extract_band(image.get(), &out, 0, "n", 3, nullptr), out);
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    out = nullptr;
    image = step(vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
  }

  void* buffer = nullptr;
  std::size_t length = 0;
  // Unless the turn above already pulled the pixels, they are decoded during this call, so a
  // truncated file can pass load and fail only here.
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", recipe.quality, "strip", TRUE,
                           nullptr) != 0) {
    fail("Could not encode the image");
  }
  std::string jpeg(static_cast<const char*>(buffer), length);
  // The buffer was allocated by GLib, so it goes back through g_free once copied.
  g_free(buffer);
  return jpeg;
}

}  // namespace

std::string fit_jpeg(std::string_view bytes, const Recipe& recipe) {
  return fit(Input{bytes, -1}, recipe);
}

// The descriptor stays open and remains the caller's, but its file offset may have moved on
// return.
std::string fit_jpeg(int descriptor, const Recipe& recipe) {
  return fit(Input{{}, descriptor}, recipe);
}

// Works on the picture at full size and as stored, without scaling or turning, since neither is
// needed for a count.
Lightness lightness(std::string_view bytes, int threshold, const Limits& limits) {
  start_vips();
  const auto format = sniff(bytes);
  if (!format) throw Error("Unknown image format");
  Image image;
  if (*format == Format::kBmp) {
    image = decode_bmp(bytes, limits);
  } else {
    image = load(Input{bytes}, *format, 1);
    check_limits(image->Xsize, image->Ysize, VIPS_IMAGE_SIZEOF_PEL(image.get()), limits);
  }
  // The decoders' standard colour-to-luma conversion, one 8-bit band.
  VipsImage* out = nullptr;
  image = step(vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_B_W, nullptr), out);
  out = nullptr;
  // Keeps the luma band alone. A remaining alpha band would put extra bytes in the buffer, and the
  // loop below would count them as pixels.
  image = step(vips_extract_band(image.get(), &out, 0, nullptr), out);
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    out = nullptr;
    image = step(vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr), out);
  }
  std::size_t length = 0;
  // Decodes the whole picture into one block, a byte per pixel, whose size the limits check has
  // already bounded.
  void* memory = vips_image_write_to_memory(image.get(), &length);
  if (memory == nullptr) fail("Could not decode the image");
  Lightness result;
  result.pixels =
      static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
  const auto* pixels = static_cast<const unsigned char*>(memory);
  for (std::size_t i = 0; i < length; ++i) {
    // Strictly lighter: with a threshold of 128, a value of 128 is not counted and 129 is. At 255
    // nothing is.
    if (pixels[i] > threshold) ++result.lit;
  }
  g_free(memory);
  return result;
}

}  // namespace core::image
