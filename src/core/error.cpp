/*
 * Builds the errors that handlers answer with and writes the log: a server-side cause goes to
 * standard error through log_line, while its caller gets a fixed sentence to send.
 */
#include "core/error.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

namespace core {

std::string ApiError::body() const {
  nlohmann::json object = {{"error", message}};
  // The replace handler turns invalid UTF-8 in the message into U+FFFD; the default strict one
  // would throw while an error is being reported.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiError bad(std::string_view message) {
  return ApiError(std::string(message), 400);
}

ApiError internal(std::string_view cause) {
  log_line("API error: " + std::string(cause));
  return ApiError("Operation failed; see the server log.", 500);
}

ApiError internal(const std::exception& cause) {
  return internal(std::string_view(cause.what()));
}

std::string os_error(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

void log_line(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace core
