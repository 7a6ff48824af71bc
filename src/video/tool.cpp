#include "video/tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace video {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kResourceLimit =
    "Could not process this media file within the resource limit.";
constexpr std::size_t kProbeLimit = 131072;
constexpr std::uint64_t kProbeSeconds = 20;

// Reads the pipe to its end (or to one byte past the cap), then waits for the exit.
// Nothing when the run failed in any way; the caller does not tell causes apart.
asio::awaitable<std::optional<std::string>> read_and_wait(core::process::OutputPipe& child,
                                                          std::size_t limit) {
  asio::posix::stream_descriptor& pipe = child.output();
  std::string buffer;
  char chunk[16384];
  while (buffer.size() <= limit) {
    const std::size_t room = std::min(sizeof chunk, limit + 1 - buffer.size());
    auto [error, count] = co_await pipe.async_read_some(asio::buffer(chunk, room), use_tuple);
    buffer.append(chunk, count);
    if (error == asio::error::eof) break;
    if (error) co_return std::nullopt;
  }
  pipe.close();
  // Past the cap the tool is not waited for: dropping it kills it at once.
  if (buffer.size() > limit) co_return std::nullopt;
  std::optional<int> status;
  try {
    status = co_await child.wait();
  } catch (const std::exception&) {
    // A failed wait is answered like every other failure of the run.
  }
  if (!status || *status != 0) co_return std::nullopt;
  co_return buffer;
}

}  // namespace

asio::awaitable<std::string> output(Command command, std::uint64_t seconds, std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<core::process::OutputPipe> child = core::process::OutputPipe::start(
      executor, command.program, command.arguments, command.passed);
  if (!child) {
    throw core::internal(std::system_error(errno, std::generic_category(),
                                           core::lossy_utf8(command.program.native())));
  }
  asio::steady_timer deadline(executor, std::chrono::seconds(seconds));
  std::optional<std::string> result;
  // The deadline covers reading and the wait for the exit together.
  auto outcome = co_await (read_and_wait(*child, limit) || deadline.async_wait(use_tuple));
  if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
  child.reset();  // kills a tool that is still running and reaps it
  if (!result) throw core::bad(kResourceLimit);
  co_return std::move(*result);
}

asio::awaitable<nlohmann::json> probe(std::filesystem::path ffprobe, std::filesystem::path file) {
  Command command{std::move(ffprobe),
                  {"-v", "error", "-protocol_whitelist", "file,pipe", "-show_entries",
                   "format=duration:stream=index,codec_name,codec_type,width,height,duration:"
                   "stream_tags=language,title",
                   "-of", "json", file.string()}};
  const std::string text = co_await output(std::move(command), kProbeSeconds, kProbeLimit);
  co_return nlohmann::json::parse(text);
}

namespace {

// A length that counts: a number, or decimal text, finite and above 0.
std::optional<double> positive_seconds(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  double seconds = 0;
  if (value->is_number()) {
    seconds = value->get<double>();
  } else if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

double metadata_duration(const nlohmann::json& document) {
  if (const auto* format = member(document, "format")) {
    if (auto seconds = positive_seconds(member(*format, "duration"))) return *seconds;
  }
  double longest = 0;
  if (const auto* streams = member(document, "streams"); streams && streams->is_array()) {
    for (const auto& stream : *streams) {
      if (auto seconds = positive_seconds(member(stream, "duration"))) {
        longest = std::max(longest, *seconds);
      }
    }
  }
  return longest;
}

std::string install_hint(std::string_view tool) {
  return "Install " + std::string(tool) +
         " beside Tamorix or in a known tool location to process movies.";
}

std::vector<std::string> h264_encoder() {
#if defined(__APPLE__)
  return {"-c:v", "h264_videotoolbox", "-allow_sw", "1"};
#else
  // No hardware encoder here; the software-fallback switch is the hardware
  // encoder's own and an ffmpeg without that encoder refuses it as unknown.
  return {"-c:v", "libx264", "-preset", "veryfast"};
#endif
}

}  // namespace video
