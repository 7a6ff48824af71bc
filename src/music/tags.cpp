#include "music/tags.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace tags {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> first_value(const TagLib::PropertyMap& properties, const char* key) {
  const auto found = properties.find(key);
  if (found == properties.end() || found->second.isEmpty()) return std::nullopt;
  return found->second.front().to8Bit(true);
}

// "3", "03/12" and " 3 " all read as 3; anything else (or an overflow) as 0.
std::uint32_t leading_number(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view rest = *text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, value);
  return error == std::errc() ? value : 0;
}

template <class AnyTag>
void add(std::vector<metadata::Tag>& out, AnyTag* tag) {
  if (tag == nullptr) return;
  const TagLib::PropertyMap properties = tag->properties();
  metadata::Tag values;
  values.title = first_value(properties, "TITLE");
  values.artist = first_value(properties, "ARTIST");
  values.album = first_value(properties, "ALBUM");
  values.album_artist = first_value(properties, "ALBUMARTIST");
  values.track_no = leading_number(first_value(properties, "TRACKNUMBER"));
  values.disc = leading_number(first_value(properties, "DISCNUMBER"));
  out.push_back(std::move(values));
}

double duration_of(const TagLib::File& file) {
  const TagLib::AudioProperties* properties = file.audioProperties();
  return properties ? properties->lengthInMilliseconds() / 1000.0 : 0.0;
}

constexpr auto kStyle = TagLib::AudioProperties::Average;

// Each reader lists the file type's primary tag first, then the others in the
// order they sit in the file.
std::optional<FileTags> read_mpeg(const char* name) {
  TagLib::MPEG::File file(name, true, kStyle);
  // TagLib accepts an .mp3 without a single audio frame; such a file is unreadable.
  if (!file.isValid() || file.audioProperties() == nullptr ||
      file.audioProperties()->sampleRate() == 0) {
    return std::nullopt;
  }
  FileTags out;
  if (file.hasID3v2Tag()) add(out.tags, file.ID3v2Tag());
  if (file.hasAPETag()) add(out.tags, file.APETag());
  if (file.hasID3v1Tag()) add(out.tags, file.ID3v1Tag());
  out.duration = duration_of(file);
  return out;
}

std::optional<FileTags> read_flac(const char* name) {
  TagLib::FLAC::File file(name, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasXiphComment()) add(out.tags, file.xiphComment());
  if (file.hasID3v2Tag()) add(out.tags, file.ID3v2Tag());
  if (file.hasID3v1Tag()) add(out.tags, file.ID3v1Tag());
  out.duration = duration_of(file);
  return out;
}

std::optional<FileTags> read_mp4(const char* name) {
  TagLib::MP4::File file(name, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasMP4Tag()) add(out.tags, file.tag());
  out.duration = duration_of(file);
  return out;
}

template <class OggFile>
std::optional<FileTags> read_ogg_as(const char* name) {
  OggFile file(name, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  add(out.tags, file.tag());
  out.duration = duration_of(file);
  return out;
}

// An .ogg file may hold Vorbis, Opus or FLAC.
std::optional<FileTags> read_ogg(const char* name) {
  if (auto vorbis = read_ogg_as<TagLib::Ogg::Vorbis::File>(name)) return vorbis;
  if (auto opus = read_ogg_as<TagLib::Ogg::Opus::File>(name)) return opus;
  return read_ogg_as<TagLib::Ogg::FLAC::File>(name);
}

std::optional<FileTags> read_wav(const char* name) {
  TagLib::RIFF::WAV::File file(name, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasID3v2Tag()) add(out.tags, file.ID3v2Tag());
  if (file.hasInfoTag()) add(out.tags, file.InfoTag());
  out.duration = duration_of(file);
  return out;
}

std::optional<FileTags> read_aiff(const char* name) {
  TagLib::RIFF::AIFF::File file(name, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasID3v2Tag()) add(out.tags, file.tag());
  out.duration = duration_of(file);
  return out;
}

// Raw ADTS streams (.aac) have no container TagLib understands: their ID3 tags
// are parsed from the bytes and the playing time is counted from frame headers.

// A TagLib file over bytes already read, only so that its tag parsers can run.
class TagBytes : public TagLib::File {
 public:
  explicit TagBytes(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Reads at offsets through a window, so that walking frame headers costs one
// system call per window rather than one per frame.
class WindowReader {
 public:
  explicit WindowReader(int descriptor) : descriptor_(descriptor), window_(kWindow) {}

  // The `count` bytes at `offset`, or nullptr past the end or on a read error.
  const std::uint8_t* at(std::uint64_t offset, std::size_t count) {
    if (offset < start_ || offset + count > start_ + length_) {
      const ssize_t got =
          ::pread(descriptor_, window_.data(), window_.size(), static_cast<off_t>(offset));
      if (got < 0) return nullptr;
      start_ = offset;
      length_ = static_cast<std::size_t>(got);
      if (count > length_) return nullptr;
    }
    return window_.data() + (offset - start_);
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  int descriptor_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

bool read_exact(int descriptor, std::uint64_t offset, std::size_t count, TagLib::ByteVector& out) {
  out.resize(static_cast<unsigned>(count));
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got =
        ::pread(descriptor, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

constexpr std::array<std::uint32_t, 13> kAdtsRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

std::optional<FileTags> read_adts(const char* name) {
  Descriptor file(::open(name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  const off_t end_offset = ::lseek(file.get(), 0, SEEK_END);
  if (end_offset < 0) return std::nullopt;
  auto audio_end = static_cast<std::uint64_t>(end_offset);
  std::uint64_t audio_start = 0;
  FileTags out;

  TagLib::ByteVector header;
  if (audio_end >= 10 && read_exact(file.get(), 0, 10, header) && header.startsWith("ID3")) {
    const auto byte = [&](unsigned index) { return static_cast<std::uint8_t>(header[index]); };
    const std::uint64_t body = (std::uint64_t{byte(6)} & 0x7F) << 21 |
                               (std::uint64_t{byte(7)} & 0x7F) << 14 |
                               (std::uint64_t{byte(8)} & 0x7F) << 7 | (byte(9) & 0x7F);
    const std::uint64_t size = 10 + body + ((byte(5) & 0x10) ? 10 : 0);
    TagLib::ByteVector bytes;
    if (size <= audio_end && read_exact(file.get(), 0, size, bytes)) {
      TagLib::ByteVectorStream stream(bytes);
      TagBytes holder(&stream);
      TagLib::ID3v2::Tag tag(&holder, 0);
      add(out.tags, &tag);
      audio_start = size;
    }
  }
  TagLib::ByteVector trailer;
  if (audio_end >= audio_start + 128 && read_exact(file.get(), audio_end - 128, 128, trailer) &&
      trailer.startsWith("TAG")) {
    TagLib::ByteVectorStream stream(trailer);
    TagBytes holder(&stream);
    TagLib::ID3v1::Tag tag(&holder, 0);
    add(out.tags, &tag);
    audio_end -= 128;
  }

  WindowReader reader(file.get());
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  for (std::uint64_t offset = audio_start; offset + 7 <= audio_end;) {
    const std::uint8_t* frame = reader.at(offset, 7);
    if (frame == nullptr) return std::nullopt;
    const unsigned rate_index = (frame[2] >> 2) & 0x0F;
    const std::uint32_t length =
        (std::uint32_t{frame[3]} & 0x03) << 11 | std::uint32_t{frame[4]} << 3 | frame[5] >> 5;
    if (frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0 || rate_index >= kAdtsRates.size() ||
        length < 7) {
      ++offset;  // Lost sync: look for the next frame header.
      continue;
    }
    if (rate == 0) rate = kAdtsRates[rate_index];
    samples += 1024u * ((frame[6] & 0x03) + 1u);
    ++frames;
    offset += length;
  }
  if (frames == 0 || rate == 0) return std::nullopt;
  out.duration = static_cast<double>(samples) / rate;
  return out;
}

std::string lower_extension(const fs::path& file) {
  std::string extension = file.extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace

std::optional<FileTags> read(const fs::path& file) {
  const std::string extension = lower_extension(file);
  const char* name = file.c_str();
  try {
    if (extension == "mp3") return read_mpeg(name);
    if (extension == "flac") return read_flac(name);
    if (extension == "m4a") return read_mp4(name);
    if (extension == "ogg") return read_ogg(name);
    if (extension == "opus") return read_ogg_as<TagLib::Ogg::Opus::File>(name);
    if (extension == "wav") return read_wav(name);
    if (extension == "aif" || extension == "aiff") return read_aiff(name);
    if (extension == "aac") return read_adts(name);
  } catch (const std::exception&) {
    // A reader that throws (out of memory on a corrupt size field) is a file
    // that cannot be read, not a failed scan.
  }
  return std::nullopt;
}

}  // namespace tags
