// Python-style mode strings turned into open(2) flags and an append flag. Pure functions.
#pragma once

#include <string>

namespace velostrom {

struct OpenMode {
    int flags = 0;       // open(2) flags for a path (unused when a descriptor is adopted)
    bool append = false; // the backend's append_mode
};

/// The mode of a path to open. Only '+', 'r', 'w', 'a' and 'x' matter, wherever they occur.
/// Throws std::invalid_argument with "Invalid mode: cannot combine x and w" or
/// "Invalid mode: missing mode character".
OpenMode parse_mode(const std::string &mode);

/// The append flag of an adopted descriptor; the same two checks, nothing else.
bool parse_adopted_mode(const std::string &mode);

} // namespace velostrom
