#pragma once

// The two client modes of the executable: the native remote client and the ICE
// probe. Writes the closing JSON lines on standard output; returns the exit status.
namespace direct {

int client_main(bool probe);

}  // namespace direct
