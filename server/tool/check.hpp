// The full check of a store file, read page by page from outside the store: both meta pages,
// every tree page with its kind, level and key order within and across pages, every bucket
// value, the free list and its run, the account of every page (in use exactly once, or free,
// never both, none lost) and a decode of every queue record. Each finding names its page.
//
// The same findings give the plain reason that the server logs when its store does not open,
// so the server and queue-store say it in the same words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qs::tool {

struct Finding {
  // A warning: the file serves as it is, but something in it is not as the store writes it.
  bool warning = false;
  // The store refuses to open a file with this fault.
  bool refused = false;
  std::string text;  // e.g. "page 7 is not a tree page (a free-list page)"
};

struct CheckResult {
  std::vector<Finding> findings;
  std::size_t heldBack = 0;  // findings left out of the list beyond its limit
  bool storeFile = true;     // false: nothing in the file looks like a store
  std::size_t records = 0;   // plain values in the bucket "queues"
  std::size_t problems() const;
  std::size_t warnings() const;
  // The first finding the store refuses the file for, else the first problem; null if none.
  const Finding* reason() const;
};

// Checks the file at path, which is only read; an error when it cannot be opened or read.
Result<CheckResult> checkFile(const std::string& path);

// "<path> is locked by another process (a running server?)"
std::string lockedText(const std::string& path);
// "<path> is not a store file", or "<path> is damaged: <the reason's text>"; empty when the
// check found no problem.
std::string damageText(const std::string& path, const CheckResult& result);
// The plain reason why the store at path did not open with storeError: locked, not a store
// file, damaged (with the fault and its page), else the error itself. The file read is readFrom
// when given (a private copy of path).
std::string openFailure(const std::string& path, const std::string& storeError,
                        const std::string& readFrom = {});

}  // namespace qs::tool
