// Watches on the names of files held open, inside the operating-system layer
// (os_watch.cpp); the file objects use them (os_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gen4/support/os.h"

namespace varnok4 {

// Watches on the name of a file held open: while nothing they watch has
// changed, the name reaches the same file with the same attributes, and a
// holder that looked at the name once need not look again (os_watch.cpp).
// A holder takes the epoch (`NameWatchEpoch`), places the watches
// (`WatchName`) and then looks at the name; while later epochs equal the one
// taken before that look, the look would answer the same.
struct TNameWatch {
    uint64_t Instance = 0;     // the watching instance its watches belong to; 0: none
    uint64_t Generation = 0;   // the instance's generation when they were placed
    std::vector<int> Watches;  // the watches placed for the file
};
// Reads the events that came: the current epoch; 0 while nothing is watched
// (nothing is read then).
uint64_t NameWatchEpoch();
// Watches the file open on `handle` and every folder on the path of `name`
// (kept when they stand already): true when all of them are watched. A file
// system shared over a network, a folder given as a link or a path that is
// not plain is not watched (false, and not tried again while the watches
// the process holds stand).
bool WatchName(const std::string& name, TFileHandle handle, TNameWatch& watch);
// Removes the watches the file alone relies on.
void ReleaseNameWatch(TNameWatch& watch);

}  // namespace varnok4
