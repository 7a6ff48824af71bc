/*
 * Checks that covers::normalize() turns supported images into RGB JPEGs that fit 800 x 1000, and
 * throws for input it must not decode. Most images come from make_image(); the helpers here
 * assemble by hand the files that need unusual content, such as a PNG that is only a header, a GIF
 * with thousands of frames, and a BMP. Accepted results are decoded again, so the tests compare
 * real dimensions and bands.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "covers/covers.hpp"
#include "covers/handlers.hpp"
#include "support/covers.hpp"

namespace {

using test::decode;
using test::make_image;

// A PNG of the given size that holds only its header: a tiny file claiming huge
// dimensions must be refused from the header alone.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  // Writes the most significant byte first, as PNG requires: 100000 becomes 00 01 86 A0.
  const auto be32 = [](std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return out;
  };
  // Four bytes each for width and height plus these five make the 13 given as chunk length below.
  // The explicit length of 5 is needed because the literal contains zero bytes.
  std::string chunk = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  png += be32(13) + chunk + be32(0);  // the CRC is not what is being tested
  return png;
}

// A GIF of many 1x1 frames, each a complete image with its own tiny LZW block.
std::string many_frame_gif(int frames) {
  std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  gif += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
  for (int i = 0; i < frames; ++i) {
    gif += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    gif += std::string("\x02\x02\x44\x01\x00", 5);
  }
  gif += ";";
  return gif;
}

// A 24-bit bottom-up BMP filled with one colour.
std::string bmp(int width, int height, unsigned char red) {
  // BMP rows are padded to a multiple of four bytes: a width of 10 needs 30 bytes and takes 32.
  const int stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + static_cast<std::uint32_t>(stride * height);
  std::string out(size, '\0');
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  out[26] = 1;
  out[28] = 24;
  for (int y = 0; y < height; ++y) {
    // Pixels are stored as blue, green, red, so the offset of 2 sets red alone.
    for (int x = 0; x < width; ++x) out[54 + y * stride + x * 3 + 2] = static_cast<char>(red);
  }
  return out;
}

TEST(Normalize, FitsIntoTheBoxAsRgbJpeg) {
  struct Case {
    const char* name;
    std::string bytes;
    int width;
    int height;
  };
  // Sizes follow from the tighter side of the box: 3000 x 1000 is scaled by 800/3000, and 266.7
  // rounds to 267. For 16000 x 1 the height would round to zero and is kept at 1. The last case is
  // 4096 x 4096 x 4 = 67,108,864 bytes, exactly the limit.
  const Case cases[] = {
      {"small png is enlarged", make_image(400, 400, 3, ".png"), 800, 800},
      {"wide jpeg", make_image(3000, 1000, 3, ".jpg"), 800, 267},
      {"tall image is bounded by the height", make_image(500, 1000, 3, ".png"), 500, 1000},
      {"grey png becomes rgb", make_image(100, 50, 1, ".png"), 800, 400},
      {"alpha is dropped", make_image(200, 200, 4, ".png"), 800, 800},
      {"grey with alpha", make_image(200, 100, 2, ".png"), 800, 400},
      {"gif", make_image(64, 64, 3, ".gif"), 800, 800},
      {"webp", make_image(100, 200, 3, ".webp"), 500, 1000},
      {"tiff", make_image(90, 30, 3, ".tif"), 800, 267},
      {"bmp", bmp(10, 20, 200), 500, 1000},
      {"one pixel high stays one pixel", make_image(16000, 1, 3, ".png"), 800, 1},
      {"exactly 64 MiB of pixels", make_image(4096, 4096, 4, ".png"), 800, 800},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    std::string jpeg;
    // On an exception the test ends here, as there would be nothing to decode.
    ASSERT_NO_THROW(jpeg = covers::normalize(test_case.bytes));
    const auto decoded = decode(jpeg);
    EXPECT_TRUE(decoded.jpeg);
    EXPECT_EQ(decoded.width, test_case.width);
    EXPECT_EQ(decoded.height, test_case.height);
    EXPECT_EQ(decoded.bands, 3);
    EXPECT_TRUE(decoded.uchar);
  }
}

TEST(Normalize, RefusesWhatItMustNotDecode) {
  const std::string jpeg = make_image(300, 300, 3, ".jpg");
  const std::string png = make_image(300, 300, 3, ".png");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The limits are tested one at a time. 8000 x 8000 x 3 is 192,000,000 bytes although both sides
  // are allowed, and 4096 x 4097 x 4 is 16,384 bytes over 64 MiB. The cut BMP announces 20 rows of
  // 32 bytes, but 300 bytes hold fewer than eight after the 54-byte header.
  const Case cases[] = {
      {"empty", ""},
      {"text", "hello, this is no image"},
      {"svg named like a jpeg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" "
       "height=\"10\"/></svg>"},
      {"svg behind an xml declaration",
       "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"pdf", "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF"},
      {"jpeg magic in front of png data", std::string("\xFF\xD8\xFF", 3) + png.substr(3)},
      {"png magic in front of jpeg data", png.substr(0, 8) + jpeg.substr(8)},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png bomb: huge dimensions in a tiny file", png_header_only(100000, 100000)},
      {"one pixel wider than allowed", make_image(16001, 1, 1, ".png")},
      {"within the sides but over 64 MiB", make_image(8000, 8000, 3, ".png")},
      {"64 MiB and one row", make_image(4096, 4097, 4, ".png")},
      {"bmp that claims more rows than it holds", bmp(10, 20, 1).substr(0, 300)},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_THROW(covers::normalize(test_case.bytes), std::exception);
  }
}

TEST(Normalize, ManyFrameGifUsesItsFirstFrame) {
  // One 1 x 1 frame scales to 800 x 800. All 5000 frames stacked into one picture would not come
  // out square.
  const auto jpeg = covers::normalize(many_frame_gif(5000));
  const auto decoded = decode(jpeg);
  EXPECT_EQ(decoded.width, 800);
  EXPECT_EQ(decoded.height, 800);
}

}  // namespace
