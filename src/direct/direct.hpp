#pragma once
#include "direct/address.hpp"
#include "direct/allowance.hpp"
#include "direct/fault.hpp"
#include "direct/signal/signal.hpp"
#include "direct/state.hpp"
#include "lan/lan.hpp"

struct App;

// Remote access: signed signalling, the home identity that signs it, the client
// modes, the attempt diagnostics and the relay allowance.
namespace direct {

// The home TLS identity for the public origin's host; throws Error or lan::Error.
lan::Identity identity(App& app);

// The two client modes of the executable: the native remote client and the ICE
// probe. Writes the closing JSON lines on standard output; returns the exit status.
int client_main(bool probe);

}  // namespace direct
