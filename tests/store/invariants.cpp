#include "invariants.hpp"

namespace qs::store::testing {

Result<FileReport> checkFile(const std::string& path) {
  return fail("not implemented");
}

std::map<std::string, std::string> bucketPairs(const FileReport& report, const std::string& name) {
  return {};
}

}  // namespace qs::store::testing
