/*
 * Answers byte ranges of an open file and supplies the body that sends them. file_response() lets
 * parse_range() decide which bytes are wanted, sets the status and fields to match, and attaches a
 * FileBody for just that stretch. The body gives out the stretch either as strings read into
 * memory or as descriptor slices, and both ways advance the same offset and remaining count.
 * sealed_file() and content_type() stand apart from that path: one makes a descriptor out of bytes
 * in memory, the other maps a file name to a media type.
 */
#include "core/http/file_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"

namespace core::http {
namespace {

// The most the server sends from a file between two calls of the body, so that
// a guarded body re-checks its session at least once per MiB.
constexpr std::uint64_t kSliceSize = 1024 * 1024;
// What next() reads into memory at a time.
constexpr std::uint64_t kReadSize = 256 * 1024;

// Takes plain decimal digits only, so a sign or an inner blank gives nullopt. The cap of 19 digits
// rules out overflow: 9999999999999999999 is still below 2^64. Leading zeros count towards the
// cap.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The result points into the argument's characters and is valid only as long as they are.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Returns exactly `want` bytes or throws. pread may deliver fewer than asked, hence the loop, and
// it leaves the descriptor's file position alone, so bodies sharing one descriptor do not disturb
// each other.
std::string read_at(int descriptor, std::uint64_t offset, std::size_t want) {
  std::string buffer(want, '\0');
  std::size_t done = 0;
  while (done < want) {
    const ssize_t count =
        ::pread(descriptor, buffer.data() + done, want - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "reading a file body");
    // End of file before `want` bytes: the answer's length is already fixed by then, so a short
    // chunk is not an option.
    if (count == 0) throw std::runtime_error("the file shrank while it was sent");
    done += static_cast<std::size_t>(count);
  }
  return buffer;
}

}  // namespace

// For a size of 1000, "bytes=0-499" gives 0..499, "bytes=900-" gives 900..999 and "bytes=-200"
// gives 800..999.
RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  using Kind = RangeRequest::Kind;
  if (!header) return {};
  const std::string_view value = trim_blanks(*header);
  const auto equals = value.find('=');
  if (equals == std::string_view::npos) return {Kind::kUnsatisfiable, {}};
  // The unit is tested before the range text, so an unknown unit yields the whole body even when
  // what follows is malformed or a list.
  if (!boost::beast::iequals(trim_blanks(value.substr(0, equals)), "bytes")) return {};
  const std::string_view range_text = trim_blanks(value.substr(equals + 1));
  if (range_text.find(',') != std::string_view::npos) return {Kind::kUnsatisfiable, {}};
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return {Kind::kUnsatisfiable, {}};
  const std::string_view first_text = trim_blanks(range_text.substr(0, dash));
  const std::string_view last_text = trim_blanks(range_text.substr(dash + 1));
  if (first_text.empty()) {
    const auto suffix = parse_number(last_text);
    // An empty file has no last byte; testing for it here keeps size - 1 from wrapping around.
    if (!suffix || *suffix == 0 || size == 0) return {Kind::kUnsatisfiable, {}};
    // A suffix longer than the file means all of it: "-5000" of 1000 bytes gives 0..999.
    return {Kind::kPartial, {size - std::min(*suffix, size), size - 1}};
  }
  const auto first = parse_number(first_text);
  // This also refuses every first position in an empty file, so size - 1 below cannot wrap.
  if (!first || *first >= size) return {Kind::kUnsatisfiable, {}};
  if (last_text.empty()) return {Kind::kPartial, {*first, size - 1}};
  const auto last = parse_number(last_text);
  if (!last || *last < *first) return {Kind::kUnsatisfiable, {}};
  // An end past the file is cut back: "900-5000" of 1000 bytes gives 900..999.
  return {Kind::kPartial, {*first, std::min(*last, size - 1)}};
}

// The stretch is not checked against the file here; one that runs past its end makes next() throw.
FileBody::FileBody(std::shared_ptr<const FileDescriptor> file, std::uint64_t offset,
                   std::uint64_t length)
    : file_(std::move(file)), offset_(offset), remaining_(length) {}

boost::asio::awaitable<std::optional<std::string>> FileBody::next() {
  if (remaining_ == 0) co_return std::nullopt;
  const auto want = static_cast<std::size_t>(std::min(remaining_, kReadSize));
  // The read has its own reference to the file and copies of the numbers, so it does not depend on
  // the body's members.
  auto read_chunk = [file = file_, offset = offset_, want] {
    return read_at(file->get(), offset, want);
  };
  std::string chunk = co_await core::blocking(read_chunk);
  // Moved on only after the read succeeded; a read that throws leaves the position as it was.
  offset_ += chunk.size();
  remaining_ -= chunk.size();
  co_return chunk;
}

boost::asio::awaitable<std::optional<BodyChunk>> FileBody::next_chunk() {
  std::optional<BodyChunk> chunk;
  // The result can be ignored because ready_chunk() here never asks to be awaited.
  ready_chunk(chunk);
  co_return chunk;
}

// Reads nothing, so it can always answer at once. The position moves when a slice is handed out,
// not when it is sent: 2.5 MiB comes out as slices of 1, 1 and 0.5 MiB.
bool FileBody::ready_chunk(std::optional<BodyChunk>& chunk) {
  chunk.reset();
  if (remaining_ == 0) return true;
  const FileSlice slice{file_->get(), offset_, std::min(remaining_, kSliceSize)};
  offset_ += slice.length;
  remaining_ -= slice.length;
  chunk = BodyChunk(slice);
  return true;
}

FileDescriptor sealed_file(std::string_view name, std::string_view bytes) {
  const std::string label(name);
  // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
  FileDescriptor file(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) throw std::system_error(errno, std::generic_category(), "creating " + label);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::system_error(errno, std::generic_category(), "filling " + label);
    done += static_cast<std::size_t>(count);
  }
  // Sealing has to follow the filling, since F_SEAL_WRITE and F_SEAL_GROW would make the writes
  // fail. F_SEAL_SEAL then fixes the set of seals itself.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    throw std::system_error(errno, std::generic_category(), "sealing " + label);
  }
  return file;
}

Response file_response(FileDescriptor file, std::uint64_t size,
                       std::optional<std::string_view> range_header,
                       std::optional<std::string_view> content_type) {
  return file_response(std::make_shared<const FileDescriptor>(std::move(file)), size, range_header,
                       content_type);
}

Response file_response(std::shared_ptr<const FileDescriptor> file, std::uint64_t size,
                       std::optional<std::string_view> range_header,
                       std::optional<std::string_view> content_type) {
  namespace field = boost::beast::http;
  const RangeRequest range = parse_range(range_header, size);
  Response response;
  // A new answer has no fields yet: each is added without looking for an earlier one.
  response.headers.insert(field::field::accept_ranges, "bytes");
  // Returns before a content type or a body is attached; only the total size is told.
  if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
    response.status = 416;
    response.headers.insert(field::field::content_range, "bytes */" + std::to_string(size));
    return response;
  }
  if (content_type) {
    response.headers.insert(field::field::content_type,
                            boost::beast::string_view(content_type->data(), content_type->size()));
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  if (range.kind == RangeRequest::Kind::kPartial) {
    response.status = 206;
    first = range.range.first;
    // Both ends are included, hence the one: 0..499 is 500 bytes.
    length = range.range.last - range.range.first + 1;
    std::string content_range = "bytes ";
    // Room for "bytes ", three 64-bit numbers of up to 20 digits and the two separators.
    content_range.reserve(6 + 3 * 20 + 2);
    content_range += std::to_string(range.range.first);
    content_range += '-';
    content_range += std::to_string(range.range.last);
    content_range += '/';
    content_range += std::to_string(size);
    response.headers.insert(field::field::content_range, content_range);
  }
  response.stream = std::make_shared<FileBody>(std::move(file), first, length);
  // Must equal the length given to the FileBody: the HTTP/2 sender resets a stream whose body
  // yields more or less than this.
  response.stream_length = length;
  return response;
}

// The returned view refers to string literals and stays valid after `file` is gone.
std::string_view content_type(const std::filesystem::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"mp3", "audio/mpeg"},      {"m4a", "audio/m4a"},
      {"aac", "audio/aac"},       {"wav", "audio/wav"},
      {"aif", "audio/aiff"},      {"aiff", "audio/aiff"},
      {"flac", "audio/flac"},     {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},       {"opus", "audio/opus"},
      {"weba", "audio/webm"},     {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},     {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mpg", "video/mpeg"},      {"mpeg", "video/mpeg"},
      {"webm", "video/webm"},     {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/mp2t"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
  };
  // The extension as std::filesystem::path::extension() finds it, read in place:
  // after the last dot of the file name, none for a name that starts with its
  // only dot, nor for "." and "..".
  const std::string& text = file.native();
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is the name.
  const std::string_view name = std::string_view(text).substr(text.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // The test for dot 0 covers "." and names like ".mp3"; ".." needs its own because its last dot
  // is at 1.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    if (core::nocase_compare(extension, known) == 0) return type;
  }
  return "application/octet-stream";
}

}  // namespace core::http
