/*
 * Finds cover pictures online for albums and movies, and reads and saves the settings that govern
 * this. cached_online is the centre: it consults the cache, queues at a gate shared through App,
 * runs the provider lookup and stores the outcome. A lookup searches by text, accepts only a match
 * of normalised titles, checks the image host, and re-encodes the fetched picture. The same
 * normalisation builds the cache key, so changing it changes both what matches and which rows are
 * found. Database, network and config file work is handed to core::blocking.
 */
#include "covers/covers.hpp"
#include "covers/handlers.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "covers/cache_store.hpp"
#include "music/music.hpp"

namespace covers {
namespace {

using Json = nlohmann::json;

constexpr const char* kMusicBrainzHost = "musicbrainz.org";
constexpr const char* kCoverArchiveHost = "coverartarchive.org";
constexpr const char* kInternetArchiveHost = "archive.org";
constexpr const char* kMovieApiHost = "api.themoviedb.org";
constexpr const char* kMovieImageHost = "image.tmdb.org";

// Upper bounds for one response: 2 MiB for a search answer and 10 MiB for a picture before it is
// decoded.
constexpr std::size_t kJsonLimit = 2'097'152;
constexpr std::size_t kImageLimit = 10'485'760;
// Counted from the start of one lookup to the start of the next, which keeps searches just under
// one a second.
constexpr auto kLookupSpacing = std::chrono::milliseconds(1100);

// The identification the explicit lookup sends when the owner gave none.
constexpr const char* kMakerContact = "https://vorlin.example";

// A reason the provider step found nothing; never shown to anyone.
struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The provider could not be reached at all (no network, a failed connection or
// TLS handshake, a time-out): no answer of the provider, so nothing to remember.
struct Unreachable : NotFound {
  using NotFound::NotFound;
};

// Calls `keep` with every code point of valid UTF-8; invalid bytes are skipped.
template <class Visit>
void each_code_point(std::string_view text, Visit visit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    // U8_NEXT moves offset past what it read and sets c negative for an ill-formed sequence, so
    // the loop ends on broken input too.
    U8_NEXT(data, offset, length, c);
    if (c >= 0) visit(c);
  }
}

// Four bytes hold the longest UTF-8 sequence. A value that cannot be encoded, such as a lone
// surrogate, sets error and adds nothing.
void append_utf8(std::string& out, UChar32 c) {
  char buffer[4];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, c, error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// Wider than 0 to 9: letter numbers such as Roman numeral characters and other numbers such as ½
// also count, so they survive normalisation.
bool is_numeric(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The full lower case of one character, without context.
void append_lower(std::string& out, UChar32 c) {
  // ICU lower-cases UTF-16, so the character becomes one or two units first. The result may be
  // several code points, hence the larger buffer and the loop below. If ICU reports an error, the
  // character is kept unchanged.
  UChar source[2];
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, c);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  if (U_FAILURE(status)) return append_utf8(out, c);
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 unit = 0;
    U16_NEXT(lowered, offset, length, unit);
    append_utf8(out, unit);
  }
}

// Encodes byte by byte for a form-style query: a space becomes +, and a byte outside the listed
// set becomes % and two hex digits. "AC/DC é" gives "AC%2FDC+%C3%A9", the é being two bytes in
// UTF-8.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned copy matters: a negative char would give a wrong index into kHex after the
    // shift.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

// Keeps the order of the pairs and encodes names as well as values, so an & or = inside a title
// cannot start a new parameter. The pairs query: "a b" and fmt: "json" give "query=a+b&fmt=json".
std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

// Accepts 32 hex digits, or 36 characters with dashes at indexes 8, 13, 18 and 23. The id is
// placed in a URL path, so nothing but hex digits and dashes may pass.
bool is_uuid(std::string_view text) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

// A value that is not an object, a missing key and a value of another type all read as empty text,
// so an oddly shaped provider entry does not throw here.
std::string string_or_empty(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Sorts fetch errors into two kinds that cached_online treats differently. A bad status or an
// oversized body is an answer and becomes NotFound, which is remembered as a miss; a time-out or
// transport failure becomes Unreachable, which is not stored.
std::string bytes(const core::fetch::Client& client, const std::string& url,
                  const core::fetch::Headers& headers, std::size_t limit) {
  try {
    return client.get(url, headers, limit);
  } catch (const core::fetch::Error& error) {
    switch (error.kind) {
      case core::fetch::Error::Kind::kStatus:
        throw NotFound("Artwork provider returned no result");
      case core::fetch::Error::Kind::kTooLarge:
        throw NotFound("Artwork response too large");
      case core::fetch::Error::Kind::kTimeout:
      case core::fetch::Error::Kind::kTransport:
        throw Unreachable(error.what());
    }
    throw;
  }
}

Json json(const core::fetch::Client& client, const std::string& url,
          const core::fetch::Headers& headers) {
  const std::string body = bytes(client, url, headers, kJsonLimit);
  try {
    return Json::parse(body);
  } catch (const Json::exception& error) {
    // A body that is not JSON still came from the provider, so it is a plain NotFound and not
    // Unreachable.
    throw NotFound(error.what());
  }
}

// Searches for up to five release groups and returns the front cover address of the first whose
// title and one credited artist equal the wanted ones after normalisation. The search itself may
// be fuzzy; the comparison here decides.
std::string music_image_address(const core::fetch::Client& client, const std::string& album,
                                const std::string& artist) {
  // Each text becomes a quoted phrase, with lucene removing characters that could end it. Album
  // "Who's Next" by "The Who" searches releasegroup:"Whos Next" AND artist:"The Who".
  const std::string search =
      "releasegroup:\"" + lucene(album) + "\" AND artist:\"" + lucene(artist) + "\"";
  const Json answer = json(client,
                           std::string("https://") + kMusicBrainzHost + "/ws/2/release-group?" +
                               query_string({{"query", search}, {"fmt", "json"}, {"limit", "5"}}),
                           {});
  const std::string wanted_album = normalized(album);
  const std::string wanted_artist = normalized(artist);
  const Json* groups = nullptr;
  if (answer.is_object()) {
    const auto found = answer.find("release-groups");
    if (found != answer.end() && found->is_array()) groups = &*found;
  }
  if (groups) {
    for (const Json& group : *groups) {
      if (normalized(string_or_empty(group, "title")) != wanted_album) continue;
      const auto credits = group.find("artist-credit");
      if (credits == group.end() || !credits->is_array() || credits->empty()) continue;
      const bool by_artist = std::any_of(credits->begin(), credits->end(), [&](const Json& credit) {
        const Json empty;
        // Indexing a const Json with a missing key is undefined, so contains is asked first. Both
        // branches are const lvalues, so the reference binds without a copy, and empty must
        // outlive it.
        const Json& artist_object =
            credit.is_object() && credit.contains("artist") ? credit["artist"] : empty;
        return normalized(string_or_empty(artist_object, "name")) == wanted_artist;
      });
      if (!by_artist) continue;
      const auto id = group.find("id");
      // Once title and artist match, a missing or malformed id ends the search; later groups are
      // not tried.
      if (id == group.end() || !id->is_string()) throw NotFound("No exact album match");
      const std::string text = id->get<std::string>();
      if (!is_uuid(text)) throw NotFound("Invalid release-group id");
      return std::string("https://") + kCoverArchiveHost + "/release-group/" + text + "/front-500";
    }
  }
  throw NotFound("No exact album match");
}

// Allows one path segment: a leading slash, then letters, digits, dash, dot or underscore.
// "/abc.jpg" passes, while "/a/b.jpg" and "/a.jpg?x" fail, so the path cannot add segments or a
// query to the image address.
bool poster_path_valid(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  return std::all_of(path.begin() + 1, path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Searches TMDB by the text and year taken from the title and returns a poster address only when
// exactly one result fits. Without a token it stops before any request is made.
std::string movie_image_address(const core::fetch::Client& client, const Settings& settings,
                                const std::string& title) {
  if (!settings.tmdb_token) throw NotFound("TMDB token missing");
  const MovieQuery query = movie_query(title);
  std::vector<std::pair<std::string, std::string>> pairs{{"query", query.text},
                                                         {"include_adult", "false"}};
  if (query.year) pairs.emplace_back("primary_release_year", *query.year);
  const Json answer = json(
      client, std::string("https://") + kMovieApiHost + "/3/search/movie?" + query_string(pairs),
      {{"authorization", "Bearer " + *settings.tmdb_token}});
  const std::string wanted = normalized(query.text);
  // These pointers refer into answer, which has to stay alive and unchanged until the poster path
  // is read.
  std::vector<const Json*> matches;
  if (answer.is_object()) {
    const auto results = answer.find("results");
    if (results != answer.end() && results->is_array()) {
      for (const Json& result : *results) {
        if (normalized(string_or_empty(result, "title")) != wanted &&
            normalized(string_or_empty(result, "original_title")) != wanted) {
          continue;
        }
        // A year in the title is also checked against the result itself: "1982-06-25" fits 1982,
        // and a result without a release date is dropped.
        if (query.year) {
          const auto date = result.find("release_date");
          if (date == result.end() || !date->is_string() ||
              !date->get<std::string>().starts_with(*query.year)) {
            continue;
          }
        }
        matches.push_back(&result);
      }
    }
  }
  // Two films of the same name with no year to separate them are as useless as none, since picking
  // one could show the wrong poster.
  if (matches.size() != 1) throw NotFound("Ambiguous movie match; keep the local poster/frame");
  const auto poster = matches.front()->find("poster_path");
  if (poster == matches.front()->end() || !poster->is_string()) throw NotFound("No movie poster");
  const std::string path = poster->get<std::string>();
  if (!poster_path_valid(path)) throw NotFound("Invalid poster path");
  return std::string("https://") + kMovieImageHost + "/t/p/w500" + path;
}

// The provider step: search, then fetch and normalise the image. Blocking.
std::string lookup(const core::fetch::Client& client, const Settings& settings,
                   const std::string& kind, const std::string& a, const std::string& b) {
  // For music, a is the album and b the artist; any other kind uses a as the movie title and
  // ignores b.
  const std::string address = kind == "music" ? music_image_address(client, a, b)
                                              : movie_image_address(client, settings, a);
  // The finished address is parsed and checked again before the picture is fetched. Because
  // normalize re-encodes the bytes, what gets cached is its JPEG and not the provider's own file.
  const auto url = core::fetch::parse_url(address);
  if (!url || !image_host(*url)) throw NotFound("Unapproved artwork host");
  return normalize(bytes(client, address, {}, kImageLimit));
}

// A variable that is set but empty counts as unset.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Drops everything but letters and numbers and lower-cases the rest, so spacing, case and
// punctuation do not affect a comparison: "AC/DC: Live!" becomes "acdclive".
std::string normalized(std::string_view text) {
  std::string out;
  each_code_point(text, [&](UChar32 c) {
    if (u_isUAlphabetic(c) || is_numeric(c)) append_lower(out, c);
  });
  return out;
}

// Keeps letters, numbers and white space, so quotes, backslashes and query operators cannot break
// out of the quoted phrase. The limit is 160 kept code points, not bytes, and dropped characters
// do not count towards it.
std::string lucene(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  each_code_point(text, [&](UChar32 c) {
    if (kept >= 160) return;
    if (u_isUAlphabetic(c) || is_numeric(c) || is_space(c)) {
      append_utf8(out, c);
      ++kept;
    }
  });
  return out;
}

// Splits the title at brackets, dots, underscores and white space, then takes words up to the
// first plausible year. "The.Matrix.1999.1080p" gives the text "The Matrix" and the year 1999;
// whatever follows the year is dropped.
MovieQuery movie_query(std::string_view title) {
  std::vector<std::string> words;
  std::string word;
  each_code_point(title, [&](UChar32 c) {
    if (c == '(' || c == ')' || c == '.' || c == '[' || c == ']' || c == '_' || is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      append_utf8(word, c);
    }
  });
  if (!word.empty()) words.push_back(std::move(word));

  MovieQuery query;
  std::vector<std::string> kept;
  for (const std::string& candidate : words) {
    if (candidate.size() == 4 && std::all_of(candidate.begin(), candidate.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
      const int year = std::stoi(candidate);
      // The range keeps other four-digit numbers in the title: in "Movie 1080 1999", 1080 stays as
      // text and 1999 becomes the year.
      if (year >= 1888 && year <= 2100) {
        query.year = candidate;
        break;
      }
    }
    kept.push_back(candidate);
  }
  for (const std::string& part : kept) {
    if (!query.text.empty()) query.text.push_back(' ');
    query.text += part;
  }
  return query;
}

// Used both for the first image address and as the client's rule for following redirects. It
// demands HTTPS on port 443 without credentials. The dot put before the Internet Archive name
// admits its subdomains but not a different domain that merely ends in the same letters.
bool image_host(const core::fetch::Url& url) {
  if (url.scheme != "https" || url.port != 443 || url.has_user || url.has_password) return false;
  const std::string& host = url.host;
  return host == kCoverArchiveHost || host == kInternetArchiveHost ||
         host.ends_with(std::string(".") + kInternetArchiveHost) || host == kMovieImageHost;
}

core::fetch::Client client(const std::string& contact) {
  core::fetch::Options options;
  // The contact ends up in a request header, which is why configure refuses control characters in
  // it.
  options.user_agent = "Kestrimo/0.4 (" + contact + ")";
  options.may_follow = [](const core::fetch::Url& url) { return image_host(url); };
  // Test-only: the test suite's stand-in providers on loopback and their CA.
  if (const auto address = environment("VORLIN_TEST_PROVIDER")) {
    // The colon belongs to the prefix, so a longer host name that merely begins with these digits
    // is refused.
    if (!address->starts_with("127.0.0.1:")) {
      throw std::invalid_argument("VORLIN_TEST_PROVIDER must name 127.0.0.1");
    }
    options.connect_to = *address;
  }
  options.ca_file = environment("VORLIN_TEST_CA");
  return core::fetch::Client(std::move(options));
}

// Normalised texts contain no colon, so the separators stay unambiguous: "ab" with "c" and "a"
// with "bc" give different keys. Spellings that differ only in case or punctuation share one row.
std::string cover_key(std::string_view kind, std::string_view a, std::string_view b) {
  return core::digest(std::string(kind) + ":" + normalized(a) + ":" + normalized(b));
}

// The parameters are taken by value because the coroutine suspends several times and references to
// a caller's strings could dangle. Any kind other than "music" is governed by the movies switch.
boost::asio::awaitable<std::optional<std::string>> cached_online(std::shared_ptr<App> app,
                                                                 Settings settings,
                                                                 std::string kind, std::string a,
                                                                 std::string b) {
  try {
    const bool enabled = kind == "music" ? settings.music : settings.movies;
    const std::string key = cover_key(kind, a, b);
    auto read_cached = [app, key] { return read_cache(*app, key); };
    auto cached = co_await core::blocking(read_cached);
    // The inner value is returned as it is, so a remembered miss ends here as no cover, without a
    // new search.
    if (cached) co_return *cached;
    // Checked after the cache on purpose of order: covers already stored are still returned when
    // online lookup is switched off.
    if (!enabled) co_return std::nullopt;

    // The permit lives until the coroutine returns, so the second cache read, the wait, the lookup
    // and the store form one turn, and lookups do not overlap.
    core::Permit gate = co_await app->lookup_gate.mutex.lock();
    // Whoever held the gate before may have just looked up this very cover.
    auto read_cached_again = [app, key] { return read_cache(*app, key); };
    cached = co_await core::blocking(read_cached_again);
    if (cached) co_return *cached;

    // With the last start at 0 ms and the gate free at 400 ms, the next lookup waits until 1100
    // ms; if the previous one took 1500 ms there is no wait. last_start is read and written only
    // while the gate is held.
    const auto next_start = app->lookup_gate.last_start + kLookupSpacing;
    if (std::chrono::steady_clock::now() < next_start) {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, next_start);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Taken after the wait and before the request, so failed lookups are spaced out as well.
    app->lookup_gate.last_start = std::chrono::steady_clock::now();

    // Every failure counts as nothing found, but only an answer of the provider
    // is remembered: a lookup that reached no provider is tried again next time.
    struct Found {
      std::optional<std::string> image;
      bool answered = true;
    };
    // The lambda owns copies of its inputs and turns exceptions into a Found. Unreachable must be
    // caught before std::exception, its base, or an outage would be stored as a miss.
    auto look_up = [settings, kind, a, b]() -> Found {
      try {
        return {lookup(client(settings.contact), settings, kind, a, b)};
      } catch (const Unreachable&) {
        return {std::nullopt, false};
      } catch (const std::exception&) {
        return {std::nullopt};
      }
    };
    const Found found = co_await core::blocking(look_up);
    if (!found.answered) co_return std::nullopt;
    auto store = [app, key, image = found.image, kind] { write_cache(*app, key, image, kind); };
    // Awaited while the gate is still held, so the next caller waiting for the same cover finds it
    // in its second cache read.
    co_await core::blocking(store);
    co_return found.image;
  } catch (const std::exception&) {
    // Errors outside the lookup, such as a failing timer, also end as no cover, so callers need to
    // handle just one kind of failure.
    co_return std::nullopt;
  }
}

Reply find_music(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string id = request.param("id");
  auto find_album = [app, id] {
    // The path is not used; an exception from this call ends the request before the album is read.
    tracks::track_path(*app, id);
    auto place = tracks::album_place(*app, id);
    if (!place) throw core::internal("The track row vanished");
    return std::move(*place);
  };
  const tracks::AlbumPlace album = co_await core::blocking(find_album);
  // The saved artwork settings are not consulted: this explicit request searches with music
  // switched on and the built-in contact, whatever is configured.
  Settings built_in;
  built_in.music = true;
  built_in.contact = kMakerContact;
  const auto image =
      co_await cached_online(app, built_in, "music", album.album, album.album_artist);
  // The cache is shared with other lookups, so a miss remembered within the last day gives this
  // 404 without asking the provider again.
  if (!image) {
    throw core::ApiError(
        "No exact album and artist match with a cover. Choose a cover image instead.", 404);
  }
  core::http::Response response;
  // The type can be fixed because lookup stores and returns only what normalize encoded as JPEG.
  response.headers.set(boost::beast::http::field::content_type, "image/jpeg");
  response.headers.set(boost::beast::http::field::cache_control, "no-store");
  response.body = *image;
  co_return response;
}

// Tells an admin whether a TMDB token is set but does not send the token itself. The artwork
// settings are copied under the config lock, which is released before the response is built.
Reply settings(std::shared_ptr<App> app, core::http::Request& request) {
  auth::admin(*app, request);
  const Settings current = app->config.lock()->artwork;
  co_return core::http::json(Json{{"contact", current.contact},
                                  {"movies", current.movies},
                                  {"music", current.music},
                                  {"tmdb_configured", current.tmdb_token.has_value()}});
}

namespace {

// Looks for the C0 range, which includes line breaks, and for DEL and the C1 range. The separate
// UTF-8 check is needed because each_code_point skips invalid bytes without reporting them.
bool has_control(std::string_view text) {
  bool found = false;
  each_code_point(text, [&](UChar32 c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) found = true;
  });
  // Bytes that are not UTF-8 cannot come from a JSON string; refuse them anyway.
  return found || !core::valid_utf8(text);
}

// An empty text counts as blank too, so configure treats an empty token field like one that was
// left out.
bool blank(std::string_view text) {
  bool other = false;
  each_code_point(text, [&](UChar32 c) { other = other || !is_space(c); });
  return !other;
}

bool has_space(std::string_view text) {
  bool found = false;
  each_code_point(text, [&](UChar32 c) { found = found || is_space(c); });
  return found;
}

}  // namespace

// Replaces the artwork settings as a whole, except that a token left out or blank keeps the stored
// one. The contact is checked before the config lock is taken; the token rules need the stored
// token and so run under it.
Reply configure(std::shared_ptr<App> app, core::http::Request& request) {
  const Json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct Configure");
  Settings wanted;
  wanted.music = fields.boolean("music");
  wanted.movies = fields.boolean("movies");
  wanted.contact = fields.string("contact");
  const std::optional<std::string> new_token = fields.optional_string("tmdb_token");
  const bool clear_token = fields.optional_boolean("clear_token").value_or(false);

  auth::admin(*app, request);
  // The limit is 200 bytes, so a contact with non-ASCII characters may hold fewer characters than
  // that.
  if (wanted.contact.size() > 200 || has_control(wanted.contact)) {
    throw core::bad("Use a valid contact email or project URL for MusicBrainz.");
  }
  if (wanted.music && wanted.contact.find('@') == std::string::npos &&
      !wanted.contact.starts_with("https://")) {
    throw core::bad(
        "MusicBrainz requires a contact email or project URL in its application identification.");
  }

  // The lambda is mutable because it fills in the token on its own copy of wanted. It holds the
  // config lock from reading the old token until the file is written, so two saves cannot mix
  // their values.
  auto save_settings = [app, wanted, new_token, clear_token]() mutable {
    auto config = app->config.lock();
    // With clear_token set, the token stays empty even if a new one was sent along. Otherwise a
    // token that is not blank replaces the stored one.
    if (!clear_token) {
      const bool given = new_token && !blank(*new_token);
      wanted.tmdb_token = given ? new_token : config->artwork.tmdb_token;
    }
    if (wanted.tmdb_token && (wanted.tmdb_token->size() > 4096 || has_space(*wanted.tmdb_token))) {
      throw core::bad("Use the TMDB API Read Access Token.");
    }
    // Clearing the token while movies stays on is refused here, so enabled movie lookup is not
    // saved without a token.
    if (!wanted.tmdb_token && wanted.movies) {
      throw core::bad("Movie lookup needs your TMDB API Read Access Token.");
    }
    // A failed save leaves the running settings as they were, so memory and
    // config.json never disagree.
    const Settings previous = config->artwork;
    // save_config writes the whole config object, so the new settings must be in place before the
    // call and put back if it throws. The rethrow lets the request fail instead of answering ok.
    config->artwork = wanted;
    try {
      save_config(app->state_dir, *config);
    } catch (const std::exception&) {
      config->artwork = previous;
      throw;
    }
  };
  co_await core::blocking(save_settings);
  co_return core::http::json(Json{{"ok", true}});
}

}  // namespace covers
