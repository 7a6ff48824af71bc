#pragma once
#include <memory>

#include "core/db.hpp"

struct App;

// Movies. The catalogue table exists; the movie routes answer 501 until the
// movie library is built, and its scan pass does nothing.
namespace video {

// Creates the movie table and its index, and removes rows that point into
// resource-fork files or archive-metadata folders.
void schema(core::db::Connection& connection);

// The movie pass of the library scan.
void scan(App& app);

}  // namespace video
