#pragma once
#include "core/db.hpp"

// Tag resolution with path fallbacks.
namespace metadata {

// Adds the tracks columns metadata_revision and metadata_source when missing.
void schema(core::db::Connection& connection);

}  // namespace metadata
