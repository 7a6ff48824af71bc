#pragma once
#include <system_error>

namespace core::http {

// Thrown by BodySource::next() to cut a body off on purpose because the right to
// it ended (a session that ended): the connection closes mid-body, and nothing
// is logged, since no fault of the server is involved. An I/O error of the
// permission-denied kind.
class BodyWithdrawn : public std::system_error {
 public:
  explicit BodyWithdrawn(const char* reason)
      : std::system_error(std::make_error_code(std::errc::permission_denied)), reason_(reason) {}
  const char* what() const noexcept override { return reason_; }

 private:
  const char* reason_;
};

}  // namespace core::http
