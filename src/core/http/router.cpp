#include "core/http/router.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "core/error.hpp"

namespace core::http {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; worker-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}: empty segments are kept
  // so that a trailing or doubled "/" never matches a route.
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  segments.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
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

void Router::add(beast_http::verb method, std::string_view pattern, Policy policy,
                 Handler handler) {
  Route route{{}, 0, false, policy.reach, {}};
  for (auto segment : split_path(pattern)) {
    const bool parameter = segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
    if (parameter) {
      segment = segment.substr(1, segment.size() - 2);
      ++route.parameters;
    }
    route.segments.push_back({std::string(segment), parameter});
  }
  Method entry{method, policy.access, policy.guard, std::move(handler)};
  for (auto& other : routes_) {
    if (other.segments == route.segments) {
      if (other.reach != policy.reach) {
        throw std::logic_error("the methods of " + std::string(pattern) + " differ in reach");
      }
      other.methods.push_back(std::move(entry));
      return;
    }
  }
  route.methods.push_back(std::move(entry));
  const std::size_t index = routes_.size();
  if (route.parameters == 0 && !route.segments.empty()) {
    // Its segments joined again are the pattern itself.
    fixed_.emplace(std::string(pattern), index);
  } else {
    // A route without parameters added before this one keeps its own path. Its
    // segments are all literal, so their texts are the path's parts.
    std::vector<std::string_view> parts(route.segments.size());
    for (const auto& [path, earlier] : fixed_) {
      const auto& literal = routes_[earlier].segments;
      if (literal.size() != parts.size()) continue;
      std::transform(literal.begin(), literal.end(), parts.begin(),
                     [](const Segment& segment) { return std::string_view(segment.text); });
      if (fits(route, parts.data())) {
        route.shadowed = true;
        break;
      }
    }
    if (shaped_.size() <= route.segments.size()) shaped_.resize(route.segments.size() + 1);
    shaped_[route.segments.size()].push_back(index);
  }
  routes_.push_back(std::move(route));
}

std::optional<Response> safety_check(const Request& request) {
  if (request.method == beast_http::verb::get || request.method == beast_http::verb::head) {
    return std::nullopt;
  }
  const auto origin = request.visible_header("origin");
  if (!origin) return std::nullopt;
  const std::string host(request.visible_header("host").value_or(""));
  if (*origin == "http://" + host || *origin == "https://" + host) return std::nullopt;
  return empty(403);
}

void safety_headers(Response& response) {
  // No handler writes these three names, so they are added without looking for
  // an earlier one; their names stay in lower case as written here. Beast's field
  // codes for them are looked up once.
  static const auto kSniffing = beast_http::string_to_field("x-content-type-options");
  static const auto kReferrer = beast_http::string_to_field("referrer-policy");
  static const auto kContent = beast_http::string_to_field("content-security-policy");
  response.headers.insert(kSniffing, "x-content-type-options", "nosniff");
  response.headers.insert(kReferrer, "referrer-policy", "no-referrer");
  response.headers.insert(kContent, "content-security-policy",
                          boost::beast::string_view(kPolicy.data(), kPolicy.size()));
  if (response.headers.find(beast_http::field::cache_control) == response.headers.end()) {
    response.headers.insert(beast_http::field::cache_control, "no-store");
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

// The first route added that matches, as a scan of all of them in order would
// find it, from the index: the path's segments pick the list of routes with
// parameters, and the path itself the route without.
Router::Match Router::match(std::string_view path) const {
  // The segments as split_path cuts them, without allocating; a path with more
  // segments than any route with parameters is not cut further.
  std::array<std::string_view, 8> kept;
  std::vector<std::string_view> spilled;
  std::string_view* parts = kept.data();
  if (shaped_.size() > kept.size()) {
    spilled.resize(shaped_.size());
    parts = spilled.data();
  }
  std::size_t count = 0;
  bool whole = true;
  if (!path.empty() && path.front() == '/') {
    std::string_view rest = path.substr(1);
    whole = false;
    while (count < shaped_.size()) {
      const auto slash = rest.find('/');
      parts[count++] = rest.substr(0, slash);
      if (slash == std::string_view::npos) {
        whole = true;
        break;
      }
      rest.remove_prefix(slash + 1);
    }
  }
  const Route* shaped = nullptr;
  if (whole && count < shaped_.size()) {
    for (const std::size_t index : shaped_[count]) {
      if (fits(routes_[index], parts)) {
        shaped = &routes_[index];
        break;
      }
    }
  }
  if (shaped && !shaped->shadowed) return matched(*shaped, parts);
  const auto fixed = fixed_.find(path);
  if (fixed != fixed_.end() && (!shaped || &routes_[fixed->second] < shaped)) {
    return {&routes_[fixed->second], {}, false};
  }
  if (shaped) return matched(*shaped, parts);
  return {};
}

// Whether the route has the path's segments, as many as it has: a parameter
// takes any non-empty one.
bool Router::fits(const Route& route, const std::string_view* parts) {
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& segment = route.segments[i];
    if (segment.parameter ? parts[i].empty() : parts[i] != std::string_view(segment.text)) {
      return false;
    }
  }
  return true;
}

// Only the route that matches has its parameters decoded and kept.
Router::Match Router::matched(const Route& route, const std::string_view* parts) {
  Match found{&route, {}, false};
  found.params.reserve(route.parameters);
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& segment = route.segments[i];
    if (!segment.parameter) continue;
    if (auto decoded = percent_decode(parts[i], false)) {
      found.params.emplace(segment.text, std::move(*decoded));
    } else {
      found.bad_parameter = true;
    }
  }
  return found;
}

bool Router::home_only(const Match& match, std::string_view path) const {
  if (match.route) return match.route->reach == Reach::kHomeOnly;
  for (const auto& prefix : home_only_) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  if (auto refusal = safety_check(request)) co_return std::move(*refusal);
  Match found = match(request.path);
  // The boundary answers a bare status, as the listeners' own refusals do.
  if (request.remote && home_only(found, request.path)) co_return empty(403);
  Response response = co_await dispatch(request, std::move(found));
  safety_headers(response);
  co_return response;
}

// The method of `route` that answers `verb`: GET answers HEAD too.
const Router::Method* Router::chosen_method(const Route& route, beast_http::verb verb) {
  for (const auto& method : route.methods) {
    if (method.verb == verb ||
        (verb == beast_http::verb::head && method.verb == beast_http::verb::get)) {
      return &method;
    }
  }
  return nullptr;
}

Response Router::method_not_allowed(const Route& route) {
  std::string allow;
  for (const auto& method : route.methods) {
    if (!allow.empty()) allow += ",";
    allow += verb_name(method.verb);
    if (method.verb == beast_http::verb::get) allow += ",HEAD";
  }
  Response response = empty(405);
  response.headers.set(beast_http::field::allow, allow);
  return response;
}

// The authorisation layer's refusal, with what it threw answered as a handler's
// failure would be.
boost::asio::awaitable<std::optional<Response>> Router::authorised(Request& request) const {
  std::optional<Response> answer;
  std::exception_ptr failure;
  try {
    answer = co_await authorise_(request);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) answer = co_await error_answer(failure);
  co_return answer;
}

// Every request passes through here: what is held across a suspension stays
// small, so that the frame comes from the thread's cache of frames rather than
// from the heap.
boost::asio::awaitable<Response> Router::dispatch(Request& request, Match found) const {
  if (!found.route) co_return empty(404);
  const Method* chosen = chosen_method(*found.route, request.method);
  if (!chosen) co_return method_not_allowed(*found.route);
  if (chosen->access != Access::kPublic && authorise_) {
    std::optional<Response> refused = co_await authorised(request);
    if (refused) co_return std::move(*refused);
  }
  if (found.bad_parameter) {
    co_return text("Invalid URL: Cannot parse the path parameter as UTF-8", 400);
  }
  request.params = std::move(found.params);
  Response response = co_await guarded(chosen->handler, request);
  if (chosen->guard == Guard::kWhileStreaming && guard_) {
    std::exception_ptr failure;
    try {
      guard_(request, response);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) response = co_await error_answer(failure);
  }
  co_return response;
}

}  // namespace core::http
