#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

namespace core::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer before the handlers of a group: answers a refusal, or nothing to go on.
using Layer = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// The request pipeline: the Origin check and protective headers (`safety`), path
// and method matching on the raw path, the group layer (the authorisation of the
// signed-in routes), the handler, and the one place where errors become answers.
class Router {
 public:
  enum class Group { kPublic, kSignedIn };

  // Adds a route; a pattern is literal segments and "{name}" parameters, each
  // matching one whole non-empty segment. GET routes also answer HEAD.
  void add(beast_http::verb method, std::string_view pattern, Group group, Handler handler);
  void set_signed_in_layer(Layer layer) { signed_in_layer_ = std::move(layer); }

  // Answers one request; never throws.
  boost::asio::awaitable<Response> handle(Request& request) const;

  std::size_t route_count() const { return routes_.size(); }

 private:
  struct Method {
    beast_http::verb verb;
    Handler handler;
  };
  struct Route {
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Group group;
    std::vector<Method> methods;
  };

  boost::asio::awaitable<Response> dispatch(Request& request) const;

  std::vector<Route> routes_;
  Layer signed_in_layer_;
};

// The hardening layer's two halves, also used by the speaker media listener.
// Nothing to go on; or the bare 403 of a foreign Origin.
std::optional<Response> safety_check(const Request& request);
void safety_headers(Response& response);

// Runs a handler and turns whatever it throws into the answer: ApiError as JSON,
// Rejection as plain text, anything else as the fixed 500 with the cause logged.
boost::asio::awaitable<Response> guarded(const Handler& handler, Request& request);

}  // namespace core::http
