#pragma once
#include "core/read_pool.hpp"

struct App;

// Read-only connections beside App::db for the busiest reads (the track and
// album lists, stream lookups, the status counts); App::db stays the one writer
// and keeps its lock order for writes. The pool is attached to App::db when
// first needed and lives as long as that connection.
//
// A lease may lock App::db (the first one of a server does), so it is never
// taken while App::db or a lock ordered before it is held.
core::db::ReadPool::Lease read_lease(App& app);
