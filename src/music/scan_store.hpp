#pragma once
// The music scan's rows: the unchanged test, the writer's transactions and the
// purge of one folder. Blocking; each call throws core::db::Error when the
// database fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "music/scan_read.hpp"
#include "music/scan_walk.hpp"

struct App;

namespace library {

// A found file to look up, and what the look-ups of a batch found.
struct Lookup {
  std::size_t position = 0;
  std::string id;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};
struct Looked {
  std::vector<std::size_t> changed;  // positions of the files to read
  std::size_t owned = 0;             // files whose row is (or will be) this folder's
};

// The unchanged test for a batch, on a read connection beside the writer, in
// one read transaction.
Looked look_up_batch(App& app, const std::string& root, const std::vector<Lookup>& batch);

// A finished reading with what its row needs of the walk's item.
struct Row {
  std::size_t position = 0;
  std::string id;
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  Reading reading;
};

// Warnings with the walk position they belong at.
using Warnings = std::vector<std::pair<std::size_t, std::string>>;

// Stores rows in transactions that each end once they have held the database
// lock a short while, so that requests that write wait at most that long; the
// warnings of files whose stored rows stay.
Warnings store_rows(App& app, const std::string& root, const std::vector<Row>& rows);

enum class Purge { kDone, kNothingFound };

// Removes the folder's rows whose files the walk did not find (`items`, with
// `owned` files whose row is the folder's), atomically. A folder that holds rows
// but no audio file at all is an unmounted drive's empty mount point far more
// often than a library emptied on purpose: it keeps its rows (kNothingFound).
Purge purge(App& app, const std::string& root, const std::vector<Item>& items, std::size_t owned);

}  // namespace library
