#include "direct/direct.hpp"

#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "direct/state.hpp"

namespace direct {
namespace {

// Writes one JSON object as one compact line and flushes it at once: the host
// app reads the lines as they come.
void emit(const nlohmann::ordered_json& line) {
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  std::cout.flush();
}

void run_client(bool probe) {
  // The remote-access links are not part of this build: each client fails at once.
  if (probe) throw std::runtime_error("The ICE probe is not available in this build.");
  throw std::runtime_error("The direct client is not available in this build.");
}

}  // namespace

int client_main(bool probe) {
  diagnostics::Diagnostics store;
  diagnostics::Attempt attempt = store.begin();
  std::optional<std::string> failure;
  try {
    run_client(probe);
  } catch (const std::exception& error) {
    failure = error.what();
    attempt.finish("failed", diagnostics::failure(error));
  }
  if (!failure) attempt.finish(probe ? "ice_probe_verified" : "session_ended", std::nullopt);
  const nlohmann::json report = attempt.snapshot();
  const auto stage = report.find("stage");
  const bool media_relay =
      stage != report.end() && stage->is_string() && *stage == "encrypted_relay_connected";
  nlohmann::ordered_json line;
  line["event"] = "diagnostics";
  line["media_relay"] = media_relay;
  line["report"] = report;
  emit(line);
  if (probe) {
    nlohmann::ordered_json result;
    result["event"] = "ice-result";
    result["media_relay"] = false;
    result["success"] = !failure.has_value();
    emit(result);
  }
  if (failure) {
    std::cerr << "Error: " << *failure << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace direct
