#pragma once

// Speaker casting. Not built yet: its state stays empty.
namespace heos {

struct Player {};
struct Grant {};
struct PlaybackQueue {};

}  // namespace heos
