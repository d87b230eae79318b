// The log: standard error, one line per event, prefixed with the local date and time.
#pragma once

#include <string>
#include <string_view>

namespace qs {

// Writes "YYYY/MM/DD HH:MM:SS " + text + "\n" to standard error in one write.
void logLine(std::string_view text);

// The value as a double-quoted string with escapes, as the log's %q writes it.
std::string quote(std::string_view s);

}  // namespace qs
