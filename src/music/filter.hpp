#pragma once
#include <string>

// The SQL condition that hides AppleDouble companion files and files inside a
// __MACOSX folder; shared by the track list, the album catalogue and the status call.
inline constexpr const char* kVisibleTracks =
    "instr('/'||replace(path,char(92),'/'),'/._')=0 AND "
    "instr('/'||replace(path,char(92),'/')||'/','/__MACOSX/')=0";

// The rows that condition hides: normally none, since the scan never stores
// them. The partial index tracks_hidden holds them, so that the count of the
// visible rows is the table's count (read from the id index's pages) less that
// index's few entries; a query uses the index only with this text as written.
inline const std::string kHiddenTracks = std::string("NOT (") + kVisibleTracks + ")";
