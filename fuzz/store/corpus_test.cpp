// Replays the fuzz target's corpus (the damaged files of the store tests and the seeds kept
// here) as an ordinary test, so the sanitizer build runs it on every change.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

TEST(StoreFuzzCorpus, EveryFileRunsClean) {
  const fs::path here = fs::path(__FILE__).parent_path();
  const fs::path dirs[] = {here / "corpus", here / ".." / ".." / "tests" / "store" / "fixtures"};
  int files = 0;
  for (const fs::path& dir : dirs) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".cpp") continue;
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
