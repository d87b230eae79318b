#include "store/db.hpp"

#include <algorithm>

namespace qs::store {

Result<void> Db::remap(uint64_t minSize) {
  auto size = mappingSize(std::max<uint64_t>(fileSize.load(), minSize), pageSize);
  if (!size) return size.error();
  std::unique_lock hold(mapLock);
  uint64_t old = mapping.size();
  auto r = mapping.map(file->fd(), *size);
  if (r) return r;
  // Put the previous mapping back, so the store stays usable after a failed enlargement.
  if (old != 0 && !mapping.map(file->fd(), old)) {
    return fail(r.message() + "; rollback unmap also failed: could not map again");
  }
  return r;
}

}  // namespace qs::store
