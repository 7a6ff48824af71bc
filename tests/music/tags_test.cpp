#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <taglib/tiostream.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/descriptor.hpp"
#include "music/tags.hpp"
#include "support/library.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1'048'576;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A sparse file: `head` at the start, `tail` at `tail_at`, nothing stored between.
void sparse(const fs::path& file, const std::string& head, std::uint64_t tail_at,
            const std::string& tail) {
  std::ofstream out(file, std::ios::binary);
  out << head;
  out.seekp(static_cast<std::streamoff>(tail_at));
  out << tail;
}

core::FileDescriptor open_file(const fs::path& file) {
  return core::FileDescriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(TagReading, StreamReadsAreCappedAndNeverWrite) {
  music_samples::Library library;
  const fs::path file = library.base() / "large.mp3";
  sparse(file, "start", 64 * kMiB, "end");
  const core::FileDescriptor descriptor = open_file(file);
  const auto stream = tags::stream(descriptor.get(), file);

  // A size field may claim a gigabyte; one read returns at most the block limit.
  EXPECT_EQ(stream->readBlock(1u << 30).size(), tags::kBlockLimit);
  std::uint64_t total = tags::kBlockLimit;
  while (true) {
    const auto block = stream->readBlock(kMiB);
    if (block.isEmpty()) break;
    total += block.size();
  }
  EXPECT_EQ(total, tags::kReadBudget) << "reads stop at the budget, not at the end of the file";

  // Scattered small reads count what they read of the file, not what they
  // return: one byte every 32 KiB stops well before the 2048th position.
  const auto scattered = tags::stream(descriptor.get(), file);
  std::size_t answered = 0;
  for (std::uint64_t at = 0; at < 64 * kMiB; at += 32768) {
    scattered->seek(static_cast<long>(at));
    if (!scattered->readBlock(1).isEmpty()) ++answered;
  }
  EXPECT_GT(answered, 0u);
  EXPECT_LT(answered, 2048u);

  EXPECT_TRUE(stream->readOnly());
  stream->seek(0);
  stream->writeBlock(TagLib::ByteVector("XXXXX"));
  stream->truncate(1);
  std::string start(5, ' ');
  std::ifstream(file, std::ios::binary).read(start.data(), 5);
  EXPECT_EQ(start, "start");
  EXPECT_EQ(fs::file_size(file), 64 * kMiB + 3);
}

TEST(TagReading, HostileFilesAreReadWithinBounds) {
  music_samples::Library library;
  // The audio frames of the ADTS template, without its own tag.
  const std::string tagged = read_all(music_samples::templates() / "tagged.aac");
  ASSERT_EQ(tagged.substr(0, 3), "ID3");
  const auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(tagged[index]); };
  const std::size_t tag_size = 10 + ((byte(6) & 0x7Fu) << 21 | (byte(7) & 0x7Fu) << 14 |
                                     (byte(8) & 0x7Fu) << 7 | (byte(9) & 0x7Fu));
  const std::string frames = tagged.substr(tag_size);

  // An ID3v2.3 tag whose header claims 256 MiB, with one title frame.
  const std::string title = std::string("\0Fake", 5);
  const std::string huge_tag = std::string("ID3\x03\x00\x00\x7F\x7F\x7F\x7F", 10) + "TIT2" +
                               std::string("\0\0\0\x05\0\0", 6) + title;
  const std::uint64_t claimed = 10 + 0x0FFFFFFFu;
  const fs::path fake = library.base() / "fake.aac";
  sparse(fake, huge_tag, claimed, frames);
  const fs::path zeros = library.base() / "zeros.mp3";
  sparse(zeros, "", 256 * kMiB - 1, std::string(1, '\0'));

  const core::FileDescriptor fake_file = open_file(fake);
  const auto fake_tags = tags::read(fake_file.get(), fake);
  ASSERT_TRUE(fake_tags);
  ASSERT_EQ(fake_tags->tags.size(), 1u);
  EXPECT_EQ(fake_tags->tags[0].title, "Fake");
  EXPECT_NEAR(fake_tags->duration, 1.0, 0.1);

  const core::FileDescriptor zero_file = open_file(zeros);
  EXPECT_FALSE(tags::read(zero_file.get(), zeros)) << "no audio frame near the start";

  // A descriptor that is not open reads as an unreadable file.
  EXPECT_FALSE(tags::read(-1, fake));
}

}  // namespace
