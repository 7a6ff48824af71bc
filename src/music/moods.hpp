#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http/message.hpp"

struct App;

namespace moods {

// Creates the table track_moods.
void schema(core::db::Connection& connection);

}  // namespace moods
