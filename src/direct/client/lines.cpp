/*
 * Turns one line of JSON into a Bootstrap, reading its fields through a signal::Record made with
 * the list of key names.
 */
#include "direct/client/lines.hpp"

#include "direct/direct.hpp"
#include "direct/signal/record.hpp"

namespace direct {
namespace {

constexpr std::string_view kBootstrapKeys[] = {"access", "pin", "relay_only"};

}  // namespace

Bootstrap read_bootstrap(std::string_view line) {
  const nlohmann::json value = signal::parse(line);
  const signal::Record record(value, kBootstrapKeys, "struct Bootstrap");
  Bootstrap bootstrap;
  bootstrap.access = read_access(record.required("access"));
  bootstrap.pin = record.text("pin");
  // Without the key, relaying is not forced: the value becomes false.
  bootstrap.relay_only = record.optional_boolean("relay_only").value_or(false);
  return bootstrap;
}

}  // namespace direct
