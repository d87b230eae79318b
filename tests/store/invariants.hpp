// An independent reader of a store file that checks its structural invariants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qs::store::testing {

// What a consistent file holds, as read from its current meta record.
struct FileReport {
  uint32_t pageSize = 0;
  uint64_t txId = 0;
  uint64_t root = 0;
  uint64_t freeListPage = 0;
  uint64_t highWater = 0;
  uint64_t fileSize = 0;
  int currentMeta = 0;            // 0 or 1
  std::vector<uint64_t> freeIds;  // as listed in the free-list run, ascending
  // Every pair of every bucket: the path of bucket names followed by the key; a nested
  // bucket appears as an entry with no value.
  std::map<std::vector<std::string>, std::optional<std::string>> entries;
  // The raw value of every bucket (its path of names): 16 bytes for a paged bucket, the
  // header and page image for an inline one.
  std::map<std::vector<std::string>, std::string> bucketValues;
  // Page id of every first page of a run, with its kind: 'b' branch, 'l' leaf, 'f' free list.
  std::map<uint64_t, char> runs;
};

// Reads the file at path and checks it whole; the error names the first broken rule.
Result<FileReport> checkFile(const std::string& path);

// The pairs of one top-level bucket, from a report.
std::map<std::string, std::string> bucketPairs(const FileReport& report, const std::string& name);

}  // namespace qs::store::testing
