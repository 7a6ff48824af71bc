#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/reads.hpp"
#include "auth/state.hpp"
#include "core/db.hpp"
#include "core/gates.hpp"
#include "core/guarded.hpp"
#include "direct/state.hpp"
#include "heos/state.hpp"
#include "video/state.hpp"

// The one record of shared server state, built once at start-up and shared by
// reference counting with every handler, task and listener.
//
// Lock order where two are held: sessions before db, the pending-request map
// before db, config before db. Plain mutexes are never held across a wait; the
// async gates are the only things held across waits.
struct App {
  // The start of the last online artwork request, behind one async mutex.
  struct LookupGate {
    core::AsyncMutex mutex;
    std::chrono::steady_clock::time_point last_start = std::chrono::steady_clock::now();
  };

  App(std::filesystem::path state_directory, Config configuration, core::db::Connection connection,
      auth::Security sign_in_state, bool heos)
      : security(std::move(sign_in_state)),
        db(std::move(connection)),
        config(std::move(configuration)),
        state_dir(std::move(state_directory)),
        heos_enabled(heos) {}

  auth::Security security;
  core::Guarded<std::map<std::string, video::Job>> video_jobs;
  core::AsyncSemaphore conversion_slot{1};
  LookupGate lookup_gate;
  core::AsyncSemaphore image_slots{2};
  core::Guarded<core::db::Connection> db;
  Reads reads;
  core::Guarded<Config> config;
  const std::filesystem::path state_dir;
  core::Guarded<std::map<std::string, auth::Session>> sessions;
  core::Guarded<std::vector<std::chrono::steady_clock::time_point>> sign_in_attempts;
  core::Guarded<std::vector<heos::Player>> heos_players;
  core::Guarded<std::map<std::string, heos::Grant>> heos_grants;
  core::AsyncMutex heos_lock;
  core::Guarded<std::map<std::string, heos::SharedQueue>> heos_queues;
  core::AsyncSemaphore transcode_slot{1};
  std::atomic<std::uint64_t> relay_children{0};
  std::atomic<std::uint64_t> scan_revision{0};
  core::Guarded<std::optional<std::string>> scan_warning;
  core::Guarded<std::vector<std::string>> movie_scan_log;
  // The file system (device id) each music folder was on when its last scan
  // found files (see library::scan).
  core::Guarded<std::map<std::string, std::uint64_t>> music_root_devices;
  direct::diagnostics::Diagnostics diagnostics;
  const bool heos_enabled;
  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> scanning{false};
};

using AppPtr = std::shared_ptr<App>;
