#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// The one error a handler answers with: a user-facing sentence and an HTTP status.
// The request pipeline turns it into {"error": message}.
struct ApiError : std::exception {
  std::string message;
  std::uint16_t status = 500;

  ApiError(std::string message_text, std::uint16_t status_code)
      : message(std::move(message_text)), status(status_code) {}
  const char* what() const noexcept override { return message.c_str(); }
  // The compact JSON body {"error": message}.
  std::string body() const;
};

// A refusal the user can correct (status 400).
ApiError bad(std::string_view message);

// A cause that is the server's fault: writes "API error: <cause>" to standard error
// and returns the fixed 500 error. The cause never reaches the client.
ApiError internal(std::string_view cause);
ApiError internal(const std::exception& cause);

// A plain-text refusal of the request's framing or input (400, 413, 415, 422),
// answered before a handler runs. Not an ApiError: the body is text.
struct Rejection : std::exception {
  std::uint16_t status;
  std::string text;
  Rejection(std::uint16_t status_code, std::string body_text)
      : status(status_code), text(std::move(body_text)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// The operating system's text for an errno value, as "Permission denied (os error 13)".
std::string os_error(int code);

// Writes one line to standard error, whole, so that concurrent lines never interleave.
void log_line(std::string_view line);

}  // namespace core
