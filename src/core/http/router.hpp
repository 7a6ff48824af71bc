#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

namespace core::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// The authorisation of the signed-in routes: answers a refusal, or nothing to go on.
using Layer = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;
// The response guard of the guarded routes: may wrap the answer's body.
using ResponseGuard = std::function<void(const Request&, Response&)>;

// The policy columns of a route, which every way into the router reads.
// Who may call it: anyone, any signed-in session, or a signed-in owner (the
// handler runs the owner check once it has read its path and body).
enum class Access { kPublic, kSignedIn, kOwner };
// Where from: a home-only route refuses a request marked remote.
enum class Reach { kRemoteToo, kHomeOnly };
// Whether a successful answer is re-checked while it streams.
enum class Guard { kNone, kWhileStreaming };

struct Policy {
  Access access = Access::kPublic;
  Reach reach = Reach::kRemoteToo;
  Guard guard = Guard::kNone;
};

// The request pipeline, one linear pass: the Origin check, path matching, the
// boundary (a home-only route refuses a remote request), method matching, the
// authorisation of non-public routes, the handler, the response guard and the
// protective headers; also the one place where errors become answers.
class Router {
 public:
  // Adds a route; a pattern is literal segments and "{name}" parameters, each
  // matching one whole non-empty segment; where several routes match a path, the
  // one added first answers. GET routes also answer HEAD. The methods of one
  // path share its reach, which is decided before the method.
  void add(beast_http::verb method, std::string_view pattern, Policy policy, Handler handler);
  // Paths under `prefix` are home only also where no route answers them.
  void keep_home_only(std::string prefix) { home_only_.push_back(std::move(prefix)); }
  void set_authorise(Layer layer) { authorise_ = std::move(layer); }
  void set_guard(ResponseGuard guard) { guard_ = std::move(guard); }

  // Answers one request; never throws.
  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Method {
    beast_http::verb verb;
    Access access;
    Guard guard;
    Handler handler;
  };
  struct Segment {
    std::string text;  // the literal text, or the parameter's name
    bool parameter = false;
    bool operator==(const Segment&) const = default;
  };
  struct Route {
    std::vector<Segment> segments;
    std::size_t parameters = 0;  // how many segments are parameters
    // Whether a route without parameters, added before this one, takes some of
    // the paths this one matches.
    bool shadowed = false;
    Reach reach;
    std::vector<Method> methods;
  };
  struct Match {
    const Route* route = nullptr;
    Params params;
    bool bad_parameter = false;
  };
  // Hashes a path given as a string or a view, so that lookups copy nothing.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };

  Match match(std::string_view path) const;
  static bool fits(const Route& route, const std::string_view* parts);
  static Match matched(const Route& route, const std::string_view* parts);
  bool home_only(const Match& match, std::string_view path) const;
  boost::asio::awaitable<Response> dispatch(Request& request, Match match) const;
  boost::asio::awaitable<std::optional<Response>> authorised(Request& request) const;
  static const Method* chosen_method(const Route& route, beast_http::verb verb);
  static Response method_not_allowed(const Route& route);

  std::vector<Route> routes_;  // in the order added, which decides between matches
  // The index into routes_: a route without parameters by its path, the others by
  // their number of segments, each list in the order added.
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> fixed_;
  std::vector<std::vector<std::size_t>> shaped_;
  std::vector<std::string> home_only_;
  Layer authorise_;
  ResponseGuard guard_;
};

// The hardening layer's two halves, also used by the speaker media listener.
// Nothing to go on; or the bare 403 of a foreign Origin.
std::optional<Response> safety_check(const Request& request);
void safety_headers(Response& response);

// Runs a handler and turns whatever it throws into the answer: ApiError as JSON,
// Rejection as plain text, anything else as the fixed 500 with the cause logged.
boost::asio::awaitable<Response> guarded(const Handler& handler, Request& request);

}  // namespace core::http
