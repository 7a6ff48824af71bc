#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

struct App;

// The monthly allowance of bytes relayed through TURN, kept in library.sqlite
// and charged in advance. Every call here is blocking: it locks App::db.
namespace direct::allowance {

// The allowance object: enabled, limit_bytes, used_bytes, remaining_bytes and the
// fixed terms. Throws core::db::Error.
nlohmann::json snapshot(App& app);
// Whether relaying is switched on and some allowance remains.
bool allowed(App& app);
// Sets the policy (a limit the caller has checked).
void set_policy(App& app, bool enabled, std::uint64_t limit_bytes);

// The meter of one relayed byte stream: allowance is bought in blocks of up to
// 1 MiB (charged at 125 %) and spent from `reserved` without the database.
class Meter {
 public:
  // Charges one chunk of `bytes`; throws direct::Error when the allowance does
  // not cover it or relaying is paused, core::db::Error on a database failure.
  void charge(App& app, std::uint64_t bytes);
  std::uint64_t reserved() const { return reserved_; }

 private:
  std::uint64_t reserved_ = 0;
};

}  // namespace direct::allowance
