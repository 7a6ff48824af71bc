#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The record of recent remote-access attempts. Remote access is not built yet,
// so the store only serves the client modes' closing report.
namespace direct::diagnostics {

class Attempt {
 public:
  // Closes the attempt with its outcome and, on failure, the error text.
  void finish(std::string outcome, std::optional<std::string> failure);
  void set_route(std::string route);
  nlohmann::json snapshot() const;

 private:
  mutable std::mutex mutex_;
  nlohmann::json record_ = nlohmann::json::object();
};

class Diagnostics {
 public:
  std::shared_ptr<Attempt> begin(std::string route);
  // Whether an attempt whose route uses the relay is still in progress.
  bool active_relay() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
};

}  // namespace direct::diagnostics
