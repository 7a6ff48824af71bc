#pragma once
#include <filesystem>

#include "core/db.hpp"

// Opens library.sqlite in WAL mode and creates every table in the fixed order.
core::db::Connection open_db(const std::filesystem::path& path);
