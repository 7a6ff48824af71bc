/*
 * Supplies the plain operations on requests and responses that the router and handlers share. A
 * raw target is split into path and query while still percent-encoded; the router then cuts the
 * path at each slash and decodes only the parameter segments into Params. Because decoding comes
 * last, an escaped "?" or "/" stays data and never acts as a separator. The response builders set
 * status, content type and body, and leave other headers to later steps.
 */
#include "core/http/message.hpp"

#include <utility>

#include "core/text.hpp"

#include <nlohmann/json.hpp>

namespace core::http {

// The result is a view, not a copy, so it must not be kept beyond the header it was read from.
std::optional<std::string_view> Request::header(std::string_view name) const {
  auto found = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return std::nullopt;
  auto value = found->value();
  return std::string_view(value.data(), value.size());
}

std::optional<std::string_view> Request::visible_header(std::string_view name) const {
  const auto value = header(name);
  if (!value) return std::nullopt;
  if (!core::visible_ascii(*value)) return std::nullopt;
  return value;
}

const std::string* Params::find(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Adding an entry may move the others, so a reference from here, or a pointer from find, must not
// be held across a later addition.
std::string& Params::operator[](std::string_view name) {
  for (auto& [key, value] : entries_) {
    if (key == name) return value;
  }
  return entries_.emplace_back(std::string(name), std::string()).second;
}

void Params::emplace(std::string_view name, std::string value) {
  if (!find(name)) entries_.emplace_back(std::string(name), std::move(value));
}

const std::string& Request::param(std::string_view name) const {
  // Static, so that the returned reference outlives the call. A missing parameter therefore reads
  // the same as an empty one; find tells them apart.
  static const std::string kEmpty;
  const std::string* value = params.find(name);
  return value ? *value : kEmpty;
}

Response json(const nlohmann::json& value, unsigned status) {
  // Compact, with non-ASCII text left unescaped. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default would throw.
  return json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

Response json_text(std::string body, unsigned status) {
  Response response;
  response.status = status;
  response.headers.set(beast_http::field::content_type, "application/json");
  response.body = std::move(body);
  return response;
}

Response text(std::string body, unsigned status, std::string_view content_type) {
  Response response;
  response.status = status;
  response.headers.set(beast_http::field::content_type,
                       boost::beast::string_view(content_type.data(), content_type.size()));
  response.body = std::move(body);
  return response;
}

Response empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  // Most text has nothing to decode (a track id, a plain word): it is checked
  // and taken as it is.
  if (text.find('%') == std::string_view::npos &&
      (!plus_is_space || text.find('+') == std::string_view::npos)) {
    // Unescaped input can hold raw invalid bytes too, so the shortcut makes the same check.
    if (!core::valid_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      auto nibble = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      // A malformed escape stays as it is, as URL decoders do.
      const int high = i + 2 < text.size() ? nibble(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? nibble(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        out.push_back(c);
        continue;
      }
      // "%C3" gives 12 * 16 + 3 = 195. Output is not scanned again, so "%2541" becomes "%41" and
      // "%2B" stays a plus.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked only once all is decoded, as one character may span several escapes: "%C3%A9" is
  // valid, though neither byte is alone.
  if (!core::valid_utf8(out)) return std::nullopt;
  return out;
}

void set_target(Request& request, std::string target) {
  request.target = std::move(target);
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  // A target ending in "?" gets an empty query, distinct from none. Only the first "?" splits:
  // "/a?b?c" has the query "b?c".
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
}

}  // namespace core::http
