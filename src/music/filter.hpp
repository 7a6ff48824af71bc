#pragma once

// The SQL condition that hides AppleDouble companion files and files inside a
// __MACOSX folder; shared by the track list, the album catalogue and the status call.
inline constexpr const char* kVisibleTracks =
    "instr('/'||replace(path,char(92),'/'),'/._')=0 AND "
    "instr('/'||replace(path,char(92),'/')||'/','/__MACOSX/')=0";
