#pragma once
// What other folders may use of the music library: its folders and scan, the tag
// rules, the moods schema, the track filter, the opening of track files and the
// reading of their tags through an open descriptor, and the track rows other
// folders read.
#include "music/filter.hpp"
#include "music/metadata.hpp"
#include "music/moods.hpp"
#include "music/scan.hpp"
#include "music/stream.hpp"
#include "music/tags.hpp"
#include "music/track_store.hpp"
