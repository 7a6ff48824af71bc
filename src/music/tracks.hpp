#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/http/message.hpp"
#include "core/read_pool.hpp"
#include "music/track_store.hpp"

struct App;

// The track list, search and favourites, and the Track record every music reply uses.
namespace tracks {

// In ascending key order (the track list) or in declaration order (album detail).
nlohmann::json to_json(const Track& track);
nlohmann::ordered_json to_ordered_json(const Track& track);

}  // namespace tracks
