// queue-store: looks at a store file from outside the server: check, stat, list, compact.
//
// A file is never read in place: the tool takes the file's lock with the server's own rule
// (so it refuses a file that a running server holds), copies the file while it holds the lock,
// releases it and opens the private copy. check, stat and list therefore never write to the
// file they are given, not even the free list that opening rebuilds when a file has none.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qs::tool {

// Runs one command line (without the program's name); returns the exit status: 0 when all is
// well (and for help and --version), 1 when the file is damaged or the command failed, 2 for a
// usage error, 3 when the file cannot be read (missing, locked, no permission).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qs::tool
