#include "music/tags.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "core/text.hpp"

namespace tags {
namespace {

namespace fs = std::filesystem;

// How far past the ID3v2 tag an MPEG stream may begin: decoders look for the
// first frame only this far, and TagLib's own search reads the whole file.
constexpr std::uint64_t kFrameSearch = 1'048'576;

class DescriptorStream : public TagLib::IOStream {
 public:
  DescriptorStream(int descriptor, const fs::path& name) : descriptor_(descriptor), name_(name) {
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) length_ = status.st_size;
  }

  TagLib::FileName name() const override { return name_.c_str(); }

  TagLib::ByteVector readBlock(unsigned long length) override {
    if (position_ >= length_ || budget_ == 0) return {};
    const std::uint64_t wanted = std::min<std::uint64_t>(
        {length, kBlockLimit, static_cast<std::uint64_t>(length_ - position_), budget_});
    if (wanted == 0) return {};
    TagLib::ByteVector block(static_cast<unsigned>(wanted));
    std::size_t done = 0;
    if (wanted < kWindow) {
      // The parsers read headers a few bytes at a time: small reads are served
      // from a window of the file read once. What the window reads counts
      // against the budget, so scattered small reads cannot read more of the
      // file than large ones.
      if (position_ < window_start_ ||
          position_ + static_cast<off_t>(wanted) > window_start_ + window_size_) {
        const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, budget_));
        window_start_ = position_;
        window_size_ = static_cast<off_t>(read_at(window_.data(), fill, position_));
        budget_ -= static_cast<std::uint64_t>(window_size_);
      }
      done = static_cast<std::size_t>(std::clamp<off_t>(window_start_ + window_size_ - position_, 0,
                                                        static_cast<off_t>(wanted)));
      std::memcpy(block.data(), window_.data() + (position_ - window_start_), done);
    } else {
      done = read_at(block.data(), wanted, position_);
      budget_ -= done;
    }
    block.resize(static_cast<unsigned>(done));
    position_ += static_cast<off_t>(done);
    return block;
  }

  // A scanner never writes to the owner's music.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return length_ >= 0; }

  void seek(long offset, Position from) override {
    const off_t base = from == Beginning ? 0 : from == Current ? position_ : length_;
    position_ = std::max<off_t>(0, base + offset);
  }
  long tell() const override { return static_cast<long>(position_); }
  long length() override { return static_cast<long>(std::max<off_t>(0, length_)); }

 private:
  static constexpr std::size_t kWindow = 16384;

  // Up to `size` bytes at `offset`; fewer at the end of the file or on an error.
  std::size_t read_at(char* out, std::size_t size, off_t offset) const {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got =
          ::pread(descriptor_, out + done, size - done, offset + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  int descriptor_;
  std::string name_;
  off_t length_ = -1;
  off_t position_ = 0;
  std::uint64_t budget_ = kReadBudget;
  std::array<char, kWindow> window_{};
  off_t window_start_ = 0;
  off_t window_size_ = 0;
};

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

bool read_exact(int descriptor, std::uint64_t offset, std::size_t count, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got =
        ::pread(descriptor, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The size of the ID3v2 tag at the start of the file, header and footer included;
// 0 without one.
std::uint64_t id3v2_size(int descriptor) {
  std::array<std::uint8_t, 10> header{};
  if (!read_exact(descriptor, 0, header.size(), header.data())) return 0;
  if (std::memcmp(header.data(), "ID3", 3) != 0) return 0;
  const std::uint64_t body = (std::uint64_t{header[6]} & 0x7F) << 21 |
                             (std::uint64_t{header[7]} & 0x7F) << 14 |
                             (std::uint64_t{header[8]} & 0x7F) << 7 | (header[9] & 0x7F);
  return 10 + body + ((header[5] & 0x10) ? 10 : 0);
}

bool mpeg_header(const std::uint8_t* bytes) {
  return bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0 && ((bytes[1] >> 3) & 0x03) != 0x01 &&
         ((bytes[1] >> 1) & 0x03) != 0x00 && (bytes[2] >> 4) != 0x0F && (bytes[2] >> 4) != 0x00 &&
         ((bytes[2] >> 2) & 0x03) != 0x03;
}

// Whether an MPEG audio frame header starts within kFrameSearch bytes after the
// ID3v2 tag. Without one the file holds no audio worth reading, and TagLib would
// otherwise look for it through the whole file, byte by byte.
bool audio_near_start(int descriptor) {
  const std::uint64_t start = id3v2_size(descriptor);
  std::vector<std::uint8_t> window(64 * 1024 + 3);
  for (std::uint64_t offset = start; offset < start + kFrameSearch; offset += 64 * 1024) {
    const ssize_t got =
        ::pread(descriptor, window.data(), window.size(), static_cast<off_t>(offset));
    if (got < 4) return false;
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + 3 < size;) {
      const void* found = std::memchr(window.data() + at, 0xFF, size - 3 - at);
      if (found == nullptr) break;
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - window.data());
      if (mpeg_header(window.data() + at)) return true;
      ++at;
    }
  }
  return false;
}

// Each reader lists the file type's primary tag first, then the others in the
// order they sit in the file.
std::optional<FileTags> read_mpeg(int descriptor, const fs::path& name) {
  if (!audio_near_start(descriptor)) return std::nullopt;
  DescriptorStream stream(descriptor, name);
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true, kStyle);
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

std::optional<FileTags> read_flac(int descriptor, const fs::path& name) {
  DescriptorStream stream(descriptor, name);
  TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasXiphComment()) add(out.tags, file.xiphComment());
  if (file.hasID3v2Tag()) add(out.tags, file.ID3v2Tag());
  if (file.hasID3v1Tag()) add(out.tags, file.ID3v1Tag());
  out.duration = duration_of(file);
  return out;
}

std::optional<FileTags> read_mp4(int descriptor, const fs::path& name) {
  DescriptorStream stream(descriptor, name);
  TagLib::MP4::File file(&stream, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasMP4Tag()) add(out.tags, file.tag());
  out.duration = duration_of(file);
  return out;
}

template <class OggFile>
std::optional<FileTags> read_ogg_as(int descriptor, const fs::path& name) {
  DescriptorStream stream(descriptor, name);
  OggFile file(&stream, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  add(out.tags, file.tag());
  out.duration = duration_of(file);
  return out;
}

// An .ogg file may hold Vorbis, Opus or FLAC.
std::optional<FileTags> read_ogg(int descriptor, const fs::path& name) {
  if (auto vorbis = read_ogg_as<TagLib::Ogg::Vorbis::File>(descriptor, name)) return vorbis;
  if (auto opus = read_ogg_as<TagLib::Ogg::Opus::File>(descriptor, name)) return opus;
  return read_ogg_as<TagLib::Ogg::FLAC::File>(descriptor, name);
}

std::optional<FileTags> read_wav(int descriptor, const fs::path& name) {
  DescriptorStream stream(descriptor, name);
  TagLib::RIFF::WAV::File file(&stream, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasID3v2Tag()) add(out.tags, file.ID3v2Tag());
  if (file.hasInfoTag()) add(out.tags, file.InfoTag());
  out.duration = duration_of(file);
  return out;
}

std::optional<FileTags> read_aiff(int descriptor, const fs::path& name) {
  DescriptorStream stream(descriptor, name);
  TagLib::RIFF::AIFF::File file(&stream, true, kStyle);
  if (!file.isValid()) return std::nullopt;
  FileTags out;
  if (file.hasID3v2Tag()) add(out.tags, file.tag());
  out.duration = duration_of(file);
  return out;
}

// Raw ADTS streams (.aac) have no container TagLib understands: their ID3 tags
// are parsed through a plain TagLib file and the playing time is counted from
// frame headers.

// A TagLib file over the stream, only so that its tag parsers can run.
class TagReader : public TagLib::File {
 public:
  explicit TagReader(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// Reads at offsets through a window, so that walking frame headers costs one
// system call per window rather than one per frame.
class WindowReader {
 public:
  explicit WindowReader(int descriptor) : descriptor_(descriptor), window_(kWindow) {}

  // The bytes from `offset` to the end of the window (at least `count`), or
  // nullptr past the end or on a read error.
  const std::uint8_t* at(std::uint64_t offset, std::size_t count, std::size_t& available) {
    if (offset < start_ || offset + count > start_ + length_) {
      const ssize_t got =
          ::pread(descriptor_, window_.data(), window_.size(), static_cast<off_t>(offset));
      if (got < 0) return nullptr;
      start_ = offset;
      length_ = static_cast<std::size_t>(got);
      if (count > length_) return nullptr;
    }
    available = static_cast<std::size_t>(start_ + length_ - offset);
    return window_.data() + (offset - start_);
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  int descriptor_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

constexpr std::array<std::uint32_t, 13> kAdtsRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

std::optional<FileTags> read_adts(int descriptor, const fs::path& name) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  auto audio_end = static_cast<std::uint64_t>(status.st_size);
  FileTags out;

  // The tag is parsed through the capped stream: a size field claiming more than
  // the file holds, or than a tag may reasonably hold, costs a short read.
  const std::uint64_t tag_size = id3v2_size(descriptor);
  std::uint64_t audio_start = 0;
  if (tag_size > 0 && tag_size <= audio_end) {
    DescriptorStream stream(descriptor, name);
    TagReader holder(&stream);
    TagLib::ID3v2::Tag tag(&holder, 0);
    add(out.tags, &tag);
    audio_start = tag_size;
  }
  std::array<std::uint8_t, 3> marker{};
  if (audio_end >= audio_start + 128 &&
      read_exact(descriptor, audio_end - 128, marker.size(), marker.data()) &&
      std::memcmp(marker.data(), "TAG", 3) == 0) {
    DescriptorStream stream(descriptor, name);
    TagReader holder(&stream);
    TagLib::ID3v1::Tag tag(&holder, static_cast<long>(audio_end - 128));
    add(out.tags, &tag);
    audio_end -= 128;
  }

  WindowReader reader(descriptor);
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  std::uint64_t last_sync = audio_start;
  for (std::uint64_t offset = audio_start; offset + 7 <= audio_end;) {
    std::size_t available = 0;
    const std::uint8_t* frame = reader.at(offset, 7, available);
    if (frame == nullptr) return std::nullopt;
    const unsigned rate_index = (frame[2] >> 2) & 0x0F;
    const std::uint32_t length =
        (std::uint32_t{frame[3]} & 0x03) << 11 | std::uint32_t{frame[4]} << 3 | frame[5] >> 5;
    if (frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0 || rate_index >= kAdtsRates.size() ||
        length < 7) {
      // Lost sync: look for the next frame header, but not forever.
      if (offset - last_sync > kFrameSearch) break;
      const void* next = std::memchr(frame + 1, 0xFF, available - 1);
      offset =
          next ? offset + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(next) - frame)
               : offset + available;
      continue;
    }
    if (rate == 0) rate = kAdtsRates[rate_index];
    samples += 1024u * ((frame[6] & 0x03) + 1u);
    ++frames;
    offset += length;
    last_sync = offset;
  }
  if (frames == 0 || rate == 0) return std::nullopt;
  out.duration = static_cast<double>(samples) / rate;
  return out;
}

std::string lower_extension(const fs::path& file) {
  std::string extension = file.extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  return core::ascii_lower(extension);
}

}  // namespace

std::unique_ptr<TagLib::IOStream> stream(int descriptor, const fs::path& name) {
  return std::make_unique<DescriptorStream>(descriptor, name);
}

std::optional<FileTags> read(int descriptor, const fs::path& name) {
  const std::string extension = lower_extension(name);
  try {
    if (extension == "mp3") return read_mpeg(descriptor, name);
    if (extension == "flac") return read_flac(descriptor, name);
    if (extension == "m4a") return read_mp4(descriptor, name);
    if (extension == "ogg") return read_ogg(descriptor, name);
    if (extension == "opus") return read_ogg_as<TagLib::Ogg::Opus::File>(descriptor, name);
    if (extension == "wav") return read_wav(descriptor, name);
    if (extension == "aif" || extension == "aiff") return read_aiff(descriptor, name);
    if (extension == "aac") return read_adts(descriptor, name);
  } catch (const std::exception&) {
    // A reader that throws (out of memory on a corrupt size field) is a file
    // that cannot be read, not a failed scan.
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Embedded pictures

namespace {

// Keeps a picture of at most `limit` bytes.
class Pictures {
 public:
  explicit Pictures(std::size_t limit) : limit_(limit) {}

  void add(int type, const TagLib::ByteVector& data) {
    if (data.size() <= limit_) found_.push_back({type, std::string(data.data(), data.size())});
  }

  void add_id3v2(TagLib::ID3v2::Tag* tag) {
    if (!tag) return;
    for (TagLib::ID3v2::Frame* frame : tag->frameListMap()["APIC"]) {
      if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        add(static_cast<int>(picture->type()), picture->picture());
      }
    }
  }

  void add_xiph(TagLib::Ogg::XiphComment* comment) {
    if (!comment) return;
    for (TagLib::FLAC::Picture* picture : comment->pictureList()) {
      add(static_cast<int>(picture->type()), picture->data());
    }
  }

  // APE items "Cover Art (Front)" and the like hold a file name, a zero byte and
  // the image.
  void add_ape(TagLib::APE::Tag* tag) {
    if (!tag) return;
    for (const auto& [key, item] : tag->itemListMap()) {
      const std::string name = key.upper().to8Bit(true);
      if (!name.starts_with("COVER ART (") || item.type() != TagLib::APE::Item::Binary) continue;
      const TagLib::ByteVector value = item.binaryData();
      const int zero = value.find('\0');
      if (zero < 0) continue;
      add(name == "COVER ART (FRONT)" ? kFrontCover : 0,
          value.mid(static_cast<unsigned>(zero) + 1));
    }
  }

  std::vector<Picture> take() { return std::move(found_); }

 private:
  const std::size_t limit_;
  std::vector<Picture> found_;
};

// The pictures of all tags of a file, tag by tag in the reader's order, each
// tag's pictures in stored order.
void add_pictures_of(TagLib::File* file, Pictures& pictures) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
    if (mpeg->hasID3v2Tag()) pictures.add_id3v2(mpeg->ID3v2Tag());
    if (mpeg->hasAPETag()) pictures.add_ape(mpeg->APETag());
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    if (flac->hasID3v2Tag()) pictures.add_id3v2(flac->ID3v2Tag());
    for (TagLib::FLAC::Picture* picture : flac->pictureList()) {
      pictures.add(static_cast<int>(picture->type()), picture->data());
    }
    if (flac->hasXiphComment()) pictures.add_xiph(flac->xiphComment());
  } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
    pictures.add_xiph(vorbis->tag());
  } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
    pictures.add_xiph(opus->tag());
  } else if (auto* speex = dynamic_cast<TagLib::Ogg::Speex::File*>(file)) {
    pictures.add_xiph(speex->tag());
  } else if (auto* ogg_flac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
    pictures.add_xiph(ogg_flac->tag());
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    // MP4 cover art carries no picture type.
    if (mp4->tag() && mp4->tag()->contains("covr")) {
      for (const auto& art : mp4->tag()->item("covr").toCoverArtList()) pictures.add(0, art.data());
    }
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    if (wav->hasID3v2Tag()) pictures.add_id3v2(wav->ID3v2Tag());
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    if (aiff->hasID3v2Tag()) pictures.add_id3v2(aiff->tag());
  } else if (auto* true_audio = dynamic_cast<TagLib::TrueAudio::File*>(file)) {
    if (true_audio->hasID3v2Tag()) pictures.add_id3v2(true_audio->ID3v2Tag());
  } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(file)) {
    if (ape->hasAPETag()) pictures.add_ape(ape->APETag());
  } else if (auto* musepack = dynamic_cast<TagLib::MPC::File*>(file)) {
    if (musepack->hasAPETag()) pictures.add_ape(musepack->APETag());
  } else if (auto* wavpack = dynamic_cast<TagLib::WavPack::File*>(file)) {
    if (wavpack->hasAPETag()) pictures.add_ape(wavpack->APETag());
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
    if (asf->tag()) {
      const auto& attributes = asf->tag()->attributeListMap();
      const auto found = attributes.find("WM/Picture");
      if (found != attributes.end()) {
        for (const auto& attribute : found->second) {
          const TagLib::ASF::Picture picture = attribute.toPicture();
          if (picture.isValid()) pictures.add(static_cast<int>(picture.type()), picture.picture());
        }
      }
    }
  }
}

}  // namespace

std::vector<Picture> pictures(int descriptor, const fs::path& name, std::size_t max_bytes) {
  const std::unique_ptr<TagLib::IOStream> source = stream(descriptor, name);
  TagLib::FileRef reference(source.get(), false);
  if (reference.isNull() || !reference.file() || !reference.file()->isValid()) return {};
  Pictures found(max_bytes);
  add_pictures_of(reference.file(), found);
  return found.take();
}

}  // namespace tags
