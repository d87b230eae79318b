// The free-page list: the sorted array of reusable page ids, the pages freed by transactions
// that are held back for open readers, and the free-list page form in the file.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/result.hpp"

namespace qs::store {

class Freelist {
 public:
  // Reads the ids of the free-list run at data (size bytes, reached as page id). Ids must lie
  // in 2..highWater − 1 and occur once; they are returned ascending.
  static Result<std::vector<uint64_t>> read(const uint8_t* data, size_t size, uint64_t id,
                                            uint64_t highWater);

  // Pages of the run that holds n ids (the form with the 8-byte count takes one id's room more).
  static uint64_t runPages(uint64_t n, uint32_t pageSize);

  // Replaces the reusable ids; nothing is held back afterwards.
  void reset(std::vector<uint64_t> ids);
  // Replaces the reusable ids with those read from the file, less every id still held back.
  void reload(const std::vector<uint64_t>& ids);

  // First run of n consecutive reusable ids by lowest id, taken out of the list; 0 when none.
  uint64_t allocate(uint64_t n);
  // Holds back the run [first, first + overflow] as freed by transaction txid.
  void free(uint64_t txid, uint64_t first, uint64_t overflow);
  // Makes the pages freed by transactions up to and including txid reusable.
  void release(uint64_t txid);
  // Forgets what transaction txid freed (it did not commit).
  void rollback(uint64_t txid);

  // Ids written by a commit: reusable and held back, ascending.
  std::vector<uint64_t> all() const;
  uint64_t count() const;
  const std::vector<uint64_t>& reusable() const { return ids_; }
  std::vector<uint64_t> held() const;

  // Fills a zeroed run (page id first, overflow further pages) with a free-list page of ids.
  static void write(uint8_t* run, uint64_t first, uint32_t overflow,
                    const std::vector<uint64_t>& ids);

 private:
  std::vector<uint64_t> ids_;                          // ascending
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // by freeing transaction
};

}  // namespace qs::store
