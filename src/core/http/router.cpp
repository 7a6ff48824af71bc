#include "core/http/router.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/error.hpp"

namespace core::http {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; worker-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}: empty segments are kept
  // so that a trailing or doubled "/" never matches a route.
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string_view verb_name(beast_http::verb verb) {
  auto name = beast_http::to_string(verb);
  return std::string_view(name.data(), name.size());
}

}  // namespace

void Router::add(beast_http::verb method, std::string_view pattern, Group group, Handler handler) {
  std::vector<std::string> segments;
  for (auto segment : split_path(pattern)) segments.emplace_back(segment);
  for (auto& route : routes_) {
    if (route.segments == segments) {
      route.methods.push_back({method, std::move(handler)});
      return;
    }
  }
  routes_.push_back({std::move(segments), group, {{method, std::move(handler)}}});
}

std::optional<Response> safety_check(const Request& request) {
  if (request.method == beast_http::verb::get || request.method == beast_http::verb::head) {
    return std::nullopt;
  }
  auto origin = request.header("origin");
  if (!origin || !visible_ascii(*origin)) return std::nullopt;
  std::string host;
  if (auto value = request.header("host"); value && visible_ascii(*value)) host = *value;
  if (*origin == "http://" + host || *origin == "https://" + host) return std::nullopt;
  return empty(403);
}

void safety_headers(Response& response) {
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("content-security-policy",
                       boost::beast::string_view(kPolicy.data(), kPolicy.size()));
  if (response.headers.find(beast_http::field::cache_control) == response.headers.end()) {
    response.headers.set(beast_http::field::cache_control, "no-store");
  }
}

namespace {

// The answer for what a handler or layer threw. A request cancelled because its
// client hung up, or because the server stops, has no one to answer: what it
// threw goes on to the connection, which closes without logging a server fault.
boost::asio::awaitable<Response> error_answer(std::exception_ptr failure) {
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& error) {
    co_return json_text(error.body(), error.status);
  } catch (const Rejection& rejection) {
    co_return text(rejection.text, rejection.status);
  } catch (const std::exception& error) {
    const ApiError fixed = internal(error);
    co_return json_text(fixed.body(), fixed.status);
  }
}

}  // namespace

boost::asio::awaitable<Response> guarded(const Handler& handler, Request& request) {
  std::optional<Response> answer;
  std::exception_ptr failure;
  try {
    answer = co_await handler(request);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) answer = co_await error_answer(failure);
  co_return std::move(*answer);
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  if (auto refusal = safety_check(request)) co_return std::move(*refusal);
  Response response = co_await dispatch(request);
  safety_headers(response);
  co_return response;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  const auto segments = split_path(request.path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string, std::less<>> params;
    bool matched = true;
    bool bad_parameter = false;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      const std::string& expected = route.segments[i];
      if (expected.size() > 2 && expected.front() == '{' && expected.back() == '}') {
        if (segments[i].empty()) {
          matched = false;
        } else if (auto decoded = percent_decode(segments[i], false)) {
          params.emplace(expected.substr(1, expected.size() - 2), std::move(*decoded));
        } else {
          bad_parameter = true;
        }
      } else {
        matched = segments[i] == expected;
      }
    }
    if (!matched) continue;

    const Method* chosen = nullptr;
    for (const auto& method : route.methods) {
      if (method.verb == request.method ||
          (request.method == beast_http::verb::head && method.verb == beast_http::verb::get)) {
        chosen = &method;
        break;
      }
    }
    if (!chosen) {
      std::string allow;
      for (const auto& method : route.methods) {
        if (!allow.empty()) allow += ",";
        allow += verb_name(method.verb);
        if (method.verb == beast_http::verb::get) allow += ",HEAD";
      }
      Response response = empty(405);
      response.headers.set(beast_http::field::allow, allow);
      co_return response;
    }
    if (route.group == Group::kSignedIn && signed_in_layer_) {
      std::optional<Response> refusal;
      std::exception_ptr failure;
      try {
        refusal = co_await signed_in_layer_(request);
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      if (failure) refusal = co_await error_answer(failure);
      if (refusal) co_return std::move(*refusal);
    }
    if (bad_parameter) {
      co_return text("Invalid URL: Cannot parse the path parameter as UTF-8", 400);
    }
    request.params = std::move(params);
    co_return co_await guarded(chosen->handler, request);
  }
  co_return empty(404);
}

}  // namespace core::http
