#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/descriptor.hpp"
#include "core/http/message.hpp"

// Answers of an open regular file with byte ranges, the way a static-file
// responder answers them, and a body that the server sends from the descriptor
// with sendfile. Callers open and check the file themselves (inside its folder,
// a regular file) and hand over the descriptor; nothing here opens by name.
namespace core::http {

// A stretch of an open file that the server hands to the kernel (sendfile)
// instead of copying it through memory. The descriptor belongs to the body that
// yielded the slice and stays open at least until that body is asked again.
struct FileSlice {
  int descriptor = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One piece of a streamed body: bytes in memory or a slice of a file.
using BodyChunk = std::variant<std::string, FileSlice>;

// A body that can also answer slices of files. The server reads such a body
// through next_chunk(), every other body through next(); a body is read one way
// only. Wrappers (the response guard) pass slices through without copying.
class ChunkSource : public BodySource {
 public:
  virtual boost::asio::awaitable<std::optional<BodyChunk>> next_chunk() = 0;
  // The next chunk when the body has it at hand, without a coroutine: true with
  // `chunk` set as next_chunk() would answer (nothing at the end), false when it
  // must be awaited through next_chunk() (nothing is taken then). Throws as
  // next_chunk() does.
  virtual bool ready_chunk(std::optional<BodyChunk>& /*chunk*/) { return false; }
  ChunkSource* chunks() final { return this; }
};

// Bytes first..last of a body, both ends included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// What a Range header asks of a body of `size` bytes: the whole body (no header,
// or a unit other than bytes), one satisfiable range, or nothing satisfiable
// (several ranges, malformed, reversed, or wholly past the end).
struct RangeRequest {
  enum class Kind { kWhole, kPartial, kUnsatisfiable } kind = Kind::kWhole;
  ByteRange range;
};

RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size);

// `length` bytes of `file` from `offset`. The server takes it in slices of at
// most 1 MiB (see FileSlice); next() reads the same bytes into memory for
// callers that need them there (in-process replays, tests).
class FileBody : public ChunkSource {
 public:
  FileBody(std::shared_ptr<const FileDescriptor> file, std::uint64_t offset, std::uint64_t length);

  boost::asio::awaitable<std::optional<std::string>> next() override;
  boost::asio::awaitable<std::optional<BodyChunk>> next_chunk() override;
  bool ready_chunk(std::optional<BodyChunk>& chunk) override;

 private:
  std::shared_ptr<const FileDescriptor> file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

// A read-only in-memory file holding `bytes`, sealed so that neither its size
// nor its contents can change: bytes fixed for the life of the process (the
// embedded web client) are answered from it with sendfile, as files are,
// instead of being copied into every answer. Throws when the kernel refuses.
FileDescriptor sealed_file(std::string_view name, std::string_view bytes);

// The content type the responder gives a file by its extension (letter case
// aside): the audio formats the library takes, the movie formats and the parts of
// a stream (playlists, segments, posters); "application/octet-stream" for any
// other.
std::string_view content_type(const std::filesystem::path& file);

// The answer for an open regular file of `size` bytes and the request's Range
// header: 200 with the whole file, 206 with one range and `content-range`
// "bytes FIRST-LAST/SIZE", or 416 with `content-range` "bytes */SIZE" and no
// body. Every answer carries `accept-ranges` "bytes"; 200 and 206 carry
// `content-type` when one is given. The body is a FileBody with its length set.
Response file_response(FileDescriptor file, std::uint64_t size,
                       std::optional<std::string_view> range_header,
                       std::optional<std::string_view> content_type);
// The same for a descriptor shared with others (a recently opened file): the
// body holds a reference, so the descriptor stays open while it is sent.
Response file_response(std::shared_ptr<const FileDescriptor> file, std::uint64_t size,
                       std::optional<std::string_view> range_header,
                       std::optional<std::string_view> content_type);

}  // namespace core::http
