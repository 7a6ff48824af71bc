#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/http/fields.hpp"

namespace core::http {

namespace beast_http = boost::beast::http;

// The decoded path parameters of a request, in the order of the route's pattern.
// A handful at most, so a list beats a map.
class Params {
 public:
  // The value of `name`, or nothing.
  const std::string* find(std::string_view name) const;
  // The value of `name`, added empty when there is none.
  std::string& operator[](std::string_view name);
  // Adds `name` unless it is there already, as a map's emplace does.
  void emplace(std::string_view name, std::string value);
  void reserve(std::size_t count) { entries_.reserve(count); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// One request as the router and handlers see it.
struct Request {
  beast_http::verb method = beast_http::verb::get;
  std::string method_text;
  std::string target;                // the raw request target
  std::string path;                  // the raw, still percent-encoded path (before "?")
  std::optional<std::string> query;  // the raw query (after "?"), when there is one
  Fields headers;
  std::string body;
  bool body_too_large = false;  // the body went over the request-body limit
  bool remote = false;          // came from outside the home network
  Params params;                // decoded path parameters
  boost::asio::ip::tcp::endpoint peer;
  // The key of the session the authorisation layer accepted, kept for the
  // response guard of the same request; empty until then.
  std::string session_key;

  // The first header of that name, when present.
  std::optional<std::string_view> header(std::string_view name) const;
  // The same when it holds only visible ASCII and tab: a value with other bytes
  // counts as absent wherever a header decides who may do what.
  std::optional<std::string_view> visible_header(std::string_view name) const;
  const std::string& param(std::string_view name) const;
};

// Sets the request target and the path and query it splits into.
void set_target(Request& request, std::string target);

class ChunkSource;

// A response body produced chunk by chunk (files, transcodes). An empty optional
// ends the body. Errors thrown by next() end the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // The same body as file slices and bytes, when it can give them (see
  // ChunkSource): a virtual call where every answer would otherwise need a
  // dynamic_cast.
  virtual ChunkSource* chunks() { return nullptr; }
};

struct Response {
  unsigned status = 200;
  Fields headers;
  std::string body;
  // When set, the body is streamed from here instead of `body`; with a known
  // `stream_length` it is sent with that content-length, otherwise chunked.
  std::shared_ptr<BodySource> stream;
  std::optional<std::uint64_t> stream_length;
};

// JSON answer with content-type application/json. Keys as nlohmann orders them
// (ascending) unless the value is an ordered_json.
Response json(const nlohmann::json& value, unsigned status = 200);
Response json_text(std::string body, unsigned status = 200);
Response text(std::string body, unsigned status,
              std::string_view content_type = "text/plain; charset=utf-8");
Response empty(unsigned status);

// Percent-decodes a path segment or query component (malformed escapes stay as
// they are); nothing when the result is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace core::http
