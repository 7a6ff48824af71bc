/*
 * Answers a request for a granted track with either the file itself or an AAC transcode that
 * starts partway through the song. cast_stream finds the grant, opens the track and refuses a
 * cancelled queue. For a resumed stream it then takes a decoder permit, starts ffmpeg and waits
 * for its first bytes, so that a failure can still be answered as an error. Only after that does
 * it update the shared queue record and pass child, permit and bytes to ResumeAudio, which
 * supplies the body.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/gates.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "heos/handlers.hpp"
#include "heos/playback.hpp"
#include "music/music.hpp"
#include "platform/platform.hpp"

namespace heos {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 4096;
constexpr auto kFirstOutput = std::chrono::seconds(8);
constexpr std::uint64_t kCatchUpLimit = 15000;
constexpr std::string_view kEnded = "This speaker stream has ended.";

// At most four resume transcodes run at once in the whole process.
core::AsyncSemaphore& decoders() {
  static core::AsyncSemaphore gate(4);
  return gate;
}

// The body of a resumed stream: the first chunk, then ffmpeg's output as it
// comes. Owns the child and the decoder permit; dropping the body (the answer
// ended or the speaker hung up) kills ffmpeg and returns the permit.
class ResumeAudio : public core::http::BodySource {
 public:
  ResumeAudio(std::string first, std::unique_ptr<core::process::OutputPipe> child,
              core::Permit permit)
      : first_(std::move(first)), child_(std::move(child)), permit_(std::move(permit)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    // These bytes were already taken from the pipe by cast_stream, so they must go out before any
    // further read. The explicit clear matters because a moved-from string has no specified
    // content.
    if (!first_.empty()) {
      std::string chunk = std::move(first_);
      first_.clear();
      co_return chunk;
    }
    std::string chunk(kChunk, '\0');
    const std::size_t count = co_await child_->read_some(asio::buffer(chunk));
    if (count == 0) co_return std::nullopt;
    // A read may fill only part of the buffer; the rest would go out as zero bytes.
    chunk.resize(count);
    co_return chunk;
  }

 private:
  std::string first_;
  std::unique_ptr<core::process::OutputPipe> child_;
  core::Permit permit_;
};

// The first read of ffmpeg's output, as a value so that it can race the timer.
struct FirstRead {
  std::size_t count = 0;
  bool failed = false;
};

// Turns a read error into a value because `||` waits for the first operation that succeeds: a
// thrown error would not win the race, and the caller would see a timeout after the full eight
// seconds.
asio::awaitable<FirstRead> read_first(core::process::OutputPipe& child, std::string& buffer) {
  FirstRead outcome;
  try {
    outcome.count = co_await child.read_some(asio::buffer(buffer));
  } catch (const std::exception&) {
    outcome.failed = true;
  }
  co_return outcome;
}

// The padding keeps the fraction right: 65004 ms gives "65.004", not "65.4".
std::string seconds_text(std::uint64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu",
                static_cast<unsigned long long>(milliseconds / 1000),
                static_cast<unsigned long long>(milliseconds % 1000));
  return text;
}

bool cancelled(const SharedQueue& queue) {
  return queue->with([](PlaybackQueue& record) { return record.cancelled; });
}

}  // namespace

// With -ss before -i, ffmpeg seeks in the input instead of decoding and discarding everything up
// to that point. Only the first audio stream is used, and ADTS can be written to a pipe because it
// needs no index or header filled in afterwards.
std::vector<std::string> resume_arguments(std::uint64_t seek_ms, const std::string& input) {
  return {"-nostdin", "-v",    "error", "-ss",   seconds_text(seek_ms),
          "-i",       input,   "-map",  "0:a:0", "-vn",
          "-c:a",     "aac",   "-b:a",  "192k",  "-f",
          "adts",     "pipe:1"};
}

Reply cast_stream(std::shared_ptr<App> app, core::http::Request& request) {
  using namespace asio::experimental::awaitable_operators;
  namespace http = boost::beast::http;
  const std::string key = core::digest(request.param("token"));
  const auto now = Clock::now();
  // Copies the grant out, so the map is not in use during the awaits below. The grant stays in the
  // map, so the same token serves repeated requests until it expires.
  std::optional<Grant> grant = app->heos_grants.with(
      [&key, now](std::map<std::string, Grant>& grants) -> std::optional<Grant> {
        auto found = grants.find(key);
        if (found == grants.end() || found->second.expires <= now) return std::nullopt;
        return found->second;
      });
  if (!grant) throw core::ApiError("Stream link expired.", 401);

  tracks::SharedTrackFile file = co_await tracks::opened_track(*app, grant->track);

  const bool head = request.method == http::verb::head;
  if (grant->queue) {
    const bool ended = grant->queue->with([&](PlaybackQueue& record) {
      if (record.cancelled) return true;
      // A HEAD request sends no audio, and a resumed stream has none until ffmpeg delivers it, so
      // neither marks the stream ready here.
      if (!head && !grant->resume) record.stream_ready = true;
      return false;
    });
    if (ended) throw core::bad(kEnded);
  }
  if (!grant->resume) {
    co_return tracks::serve_file(file, request.header("range"));
  }

  core::http::Response response;
  response.headers.set(http::field::content_type, "audio/aac");
  response.headers.set(http::field::cache_control, "private, no-store");
  // Answered before a permit is taken or ffmpeg is started.
  if (head) co_return response;

  const Resume& resume = *grant->resume;
  if (cancelled(resume.queue)) throw core::bad(kEnded);
  // Does not wait: a fifth transcode is refused at once. A throw further down destroys the permit
  // and so gives the slot back.
  std::optional<core::Permit> permit = decoders().try_acquire();
  if (!permit) throw core::bad("The speaker decoder is busy. Playback continues here.");

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resume.start).count();
  // The song moved on since `start`, so that time is added: offset 60000 with 2500 ms elapsed
  // seeks to 62500, while after 20 s only 15000 is added, giving 75000.
  const std::uint64_t catch_up =
      std::min<std::uint64_t>(elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0, kCatchUpLimit);
  // Tested before adding, so the sum stops at the maximum instead of wrapping round to the start
  // of the song.
  const std::uint64_t seek = resume.offset_ms > std::numeric_limits<std::uint64_t>::max() - catch_up
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : resume.offset_ms + catch_up;

  auto find_ffmpeg = [] { return platform::tool("ffmpeg"); };
  const auto ffmpeg = co_await core::blocking(find_ffmpeg);
  if (!ffmpeg) throw core::bad("The home computer needs FFmpeg to resume this song.");

  // ffmpeg reads the descriptor that was checked (its descriptor 3), never the
  // path, so a file swapped after the checks is not what the speaker gets.
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<core::process::OutputPipe> child = core::process::OutputPipe::start(
      executor, *ffmpeg, resume_arguments(seek, "/dev/fd/3"), {file->file.get()});
  if (!child) throw core::internal("ffmpeg could not be started for a speaker stream");

  std::string first(kChunk, '\0');
  asio::steady_timer deadline(executor, kFirstOutput);
  std::variant<FirstRead, std::monostate> raced =
      co_await (read_first(*child, first) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1)
    throw core::bad("The speaker stream took too long. Playback continues here.");
  const FirstRead read = std::get<0>(raced);
  if (read.failed) throw core::internal("reading the first output of a speaker transcode failed");
  // ffmpeg closed its output without writing, as it does for a file with no audio stream.
  if (read.count == 0) {
    throw core::bad("This song could not prepare for the speaker. Playback continues here.");
  }
  first.resize(read.count);

  // Done only now that audio exists, so a failed start leaves the record as it was. The position
  // is `seek` rather than offset_ms because that is where this audio begins, and position_at
  // records when it held.
  resume.queue->with([seek](PlaybackQueue& record) {
    record.stream_ready = true;
    record.offset = seek;
    record.stored_position = seek;
    record.position_at = Clock::now();
  });
  response.stream =
      std::make_shared<ResumeAudio>(std::move(first), std::move(child), std::move(*permit));
  co_return response;
}

}  // namespace heos
