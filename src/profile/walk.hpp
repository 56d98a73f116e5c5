#pragma once
// What both forms of the profile guard share: the test of a path's last
// element, and the walk over the folder and everything below.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/files.hpp"

namespace quorvel::profile {

// Whether path, read from start (after a volume part), names the profile
// folder: its last element once repeated separators, "." and ".." are
// resolved as text is the folder's name, and the path also ends in that name
// itself. After a trailing separator or "." the system resolves a link (or
// reparse point) in the last element, and the guard's lookups would no longer
// see it.
bool endsInProfileName(const std::string& path, std::size_t start, bool (*separator)(char));

// A visit's verdict on one entry. Gone: it vanished since it was listed
// (the temporary file of another instance starting at the same time), and
// is skipped; the folder itself may not vanish.
enum class Visit { passed, gone, refused };

// Visits the folder, then the entries of each folder in byte order of their
// names, depth first, never following a link, with the type the listing
// reported; only folders and regular files pass, at most kWalkLimit entries.
// A folder that cannot be listed is visited once more and skipped if it has
// gone since. True when every visit passed.
bool walkProfileTree(const std::string& root,
                     const std::function<Visit(const std::string& path, platform::EntryType listed)>& visit);

}  // namespace quorvel::profile
