// queue-store on real store files: good ones, damaged ones, locked ones; check, stat, list
// and compact, and that the looking commands never write.
#include "tool/tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/version.hpp"
#include "registry/registry.hpp"
#include "store/fixture_writer.hpp"
#include "store/seed.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace qs::tool {
namespace {

namespace fs = std::filesystem;
using Records = std::map<std::string, std::string>;

// Runs the queue-store commands against files made in a temporary directory or taken from the
// damaged fixtures, then judges exit status, output text and the bytes left on disk. Most runs
// call the command function in this process through runTool, with its two streams captured apart;
// one test starts the built executable instead. The expected statuses are 0 for success, 1 for bad
// content or a refused compaction, 2 for wrong usage and 3 for a file that is missing, irregular
// or locked. A store that a test opens itself stays locked until closed, so handles are scoped to
// end before the tool runs, except where the lock is the subject.
struct Ran {
  int status;
  std::string out, err;
};

// Nothing reaches the real stdout or stderr, so a test can require that one stream is empty or
// matches exactly.
Ran runTool(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

// Binary mode and the unformatted iterator keep whitespace and zero bytes, so comparing two
// results compares whole files. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the stored form with the registry's own encoder. The second time is one second after the
// first: at = 1700000000000 gives 22:13:20 and 22:13:21 in the table that list prints.
std::string record(const std::string& id, const std::string& name, int64_t at) {
  return registry::encodeMeta({id, name, at, at + 1000});
}

// A store written by the store itself, with "queues" holding these records.
void makeStore(const std::string& path, const Records& records) {
  // The ASSERT macro returns from the enclosing function without a value, which is why this helper
  // returns void.
  auto r = testutil::seedQueues(path, records);
  ASSERT_TRUE(r.ok()) << r.message();
}

// Opens the file in place through the store rather than through the tool, so the result is
// independent evidence of what a command wrote. The handle is released on return, and the tool can
// open the path afterwards.
Records readStore(const std::string& path) {
  Records out;
  auto db = store::open(path);
  EXPECT_TRUE(db.ok()) << db.message();
  if (!db) return out;
  (void)db.value()->view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket("queues");
    if (!b) return fail("no bucket");
    return b->forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
      // Keys and values are views, so they are copied into owned strings. A nested bucket has no
      // value and appears as "<bucket>", which makes a comparison with expected records fail
      // instead of dereferencing an empty optional.
      out.emplace(std::string(k), std::string(v.value_or("<bucket>")));
      return {};
    });
  });
  return out;
}

// The map sorts by id, so iterating it gives the key order expected from list, not the order of
// creation.
Records manyRecords(int n) {
  Records r;
  for (int i = 0; i < n; ++i) {
    char id[9];
    // The multiplier is odd, so products modulo 2^32 never repeat for different i, and n records
    // get n distinct ids. For i = 0, 1, 2 the ids are 00000000, 9e3779b1 and 3c6ef362, scattered
    // over the key range. Eight hex digits and the terminator fill the nine bytes.
    std::snprintf(id, sizeof id, "%08x", unsigned(i) * 2654435761u);
    r[id] = record(id, "Очередь " + std::to_string(i), 1700000000000 + i);
  }
  return r;
}

// GoogleTest builds a new fixture object for each test, so tmp_ is constructed anew and two tests
// can both use a name such as src.db.
class ToolTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.path(name); }
  testutil::TempDir tmp_{"qs-tool"};
};

TEST_F(ToolTest, DamagedFixturesAreReportedNeverOpenedAsGood) {
  // Counts the fixtures so that a directory with no .db files fails the test instead of passing
  // with nothing checked.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(QS_STORE_FIXTURES)) {
    if (entry.path().extension() != ".db") continue;
    ++seen;
    const std::string file = entry.path().string();
    // Taken before the first command, so the comparison at the end of the loop covers check, stat
    // and list together.
    const std::string bytes = slurp(file);
    // check names each fault (check_test.cpp); the others refuse in the server's words.
    EXPECT_EQ(runTool({"check", file}).status, 1) << file;
    for (const char* cmd : {"stat", "list"}) {
      Ran r = runTool({cmd, file});
      EXPECT_EQ(r.status, 1) << cmd << " " << file << "\n" << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(file + " is damaged: ") ||
                  r.err == file + " is not a store file\n")
          << cmd << " " << file << ": " << r.err;
    }
    EXPECT_EQ(slurp(file), bytes) << file << " was changed";
  }
  EXPECT_GT(seen, 0) << "no fixtures found in " << QS_STORE_FIXTURES;
}

TEST_F(ToolTest, GoodStoreChecksStatsAndLists) {
  const std::string file = path("q.db");
  Records records = manyRecords(300);  // past one page: the bucket has a tree of its own
  makeStore(file, records);

  Ran c = runTool({"check", file});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("ok, 300 record(s)"), std::string::npos) << c.out;

  Ran s = runTool({"stat", file});
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_NE(s.out.find("page size      4096\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("records        300\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("file size      " + std::to_string(fs::file_size(file)) + "\n"),
            std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("tree depth     2\n"), std::string::npos) << s.out;

  // A small store keeps its bucket inline.
  const std::string small = path("small.db");
  makeStore(small, manyRecords(2));
  EXPECT_NE(runTool({"stat", small}).out.find("tree depth     0 (inline bucket)"),
            std::string::npos);

  // Output and records are walked in step. The assertion inside the loop stops before the end
  // iterator is dereferenced if there are too many lines, and the check after the loop catches too
  // few.
  Ran j = runTool({"list", "--json", file});
  EXPECT_EQ(j.status, 0) << j.err;
  std::istringstream lines(j.out);
  std::string line;
  auto expect = records.begin();
  while (std::getline(lines, line)) {
    ASSERT_NE(expect, records.end()) << "extra line " << line;
    EXPECT_EQ(line, expect->second);  // in key order, in the stored form
    ++expect;
  }
  EXPECT_EQ(expect, records.end());

  Ran t = runTool({"list", file});
  EXPECT_EQ(t.status, 0) << t.err;
  // The smallest key is 00000000, made from i = 0, so its creation time is exactly 1700000000000
  // ms. That is why the expected dates can be written out literally.
  const auto& [firstId, firstValue] = *records.begin();
  auto m = registry::decodeMeta(firstValue);
  ASSERT_TRUE(m.ok());
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(t.out.rfind("ID ", 0), 0u) << t.out.substr(0, 200);
  EXPECT_NE(t.out.find(firstId + "  2023-11-14 22:13:20Z  2023-11-14 22:13:21Z  " + m->Name + "\n"),
            std::string::npos)
      << t.out.substr(0, 300);
}

// The cases separate the ways a record can be wrong: text that is not JSON, JSON with a field of
// the wrong type, JSON that is not an object, and a valid record stored under another id, which
// only warns.
TEST_F(ToolTest, CheckNamesEveryBadRecord) {
  struct Case {
    std::string key, value;
    bool problem;  // false: a warning only
  } cases[] = {
      {"00000001", "not json", true},
      {"00000002", R"({"id":"00000002","createdAt":"yesterday"})", true},
      {"00000003", R"([1,2])", true},
      {"00000004", record("0000000f", "moved", 1), false},  // loads under its id
      {"00000005", record("00000005", "fine", 1), false},
  };
  Records records;
  for (const Case& c : cases) records[c.key] = c.value;
  const std::string file = path("bad.db");
  makeStore(file, records);
  // A nested bucket where a record belongs.
  {
    // The handle must go out of scope before check runs, because an open store keeps its file
    // locked.
    auto db = store::open(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value()
                    ->update([](store::Tx& tx) -> Result<void> {
                      auto b = tx.bucket("queues");
                      return b->createBucket("00000006").ok() ? Result<void>() : fail("nested");
                    })
                    .ok());
  }
  Ran c = runTool({"check", file});
  EXPECT_EQ(c.status, 1) << c.out;
  for (const Case& k : cases) {
    bool named =
        c.out.find(file + ": record \"" + k.key + "\" does not decode: ") != std::string::npos;
    bool warned = c.out.find(file + ": warning: record \"" + k.key + "\"") != std::string::npos;
    // Both flags are compared for each case, so a false alarm fails as well: 00000005 must be
    // neither named as a problem nor warned about.
    EXPECT_EQ(named, k.problem) << k.key << "\n" << c.out;
    EXPECT_EQ(warned, k.key == "00000004") << k.key << "\n" << c.out;
  }
  EXPECT_NE(c.out.find(file + ": record \"00000006\": a nested bucket"), std::string::npos)
      << c.out;
  // The four problems are the three undecodable values and the nested bucket; the warning is
  // 00000004. The bucket is not counted as a record, which leaves five.
  EXPECT_NE(c.out.find("4 problem(s), 1 warning(s), 5 record(s)"), std::string::npos) << c.out;

  // list shows the good ones and names the others.
  Ran l = runTool({"list", "--json", file});
  // A listing that had to skip records still prints the good ones but ends with status 1, so a
  // script can tell it is incomplete.
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.out.find("\"name\":\"fine\""), std::string::npos) << l.out;
  EXPECT_NE(l.err.find("record \"00000001\""), std::string::npos) << l.err;
}

TEST_F(ToolTest, LookingNeverWrites) {
  // A file without a free list: opening it in place would commit one at once.
  const std::string noList = path("nolist.db");
  {
    fixture::Bucket top;
    top.child("queues").put("0000000a", record("0000000a", "a", 5));
    fixture::BuildOptions o;
    o.freePages = 3;
    o.freelistAllOnes = true;
    fixture::FileImage img = fixture::buildFile(top, o);
    ASSERT_TRUE(img.writeTo(noList).ok());
  }
  const std::string normal = path("normal.db");
  makeStore(normal, manyRecords(50));

  for (const std::string& file : {noList, normal}) {
    const std::string bytes = slurp(file);
    struct stat before {};
    ::stat(file.c_str(), &before);
    EXPECT_EQ(runTool({"check", file}).status, 0) << file;
    EXPECT_EQ(runTool({"stat", file}).status, 0) << file;
    EXPECT_EQ(runTool({"list", file}).status, 0) << file;
    EXPECT_EQ(runTool({"list", "--json", file}).status, 0) << file;
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(slurp(file), bytes) << file;
    // Equal bytes alone would not reveal a rewrite with the same content; the modification time,
    // compared down to nanoseconds, would.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << file;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << file;
  }
  // The test would see a write: the store itself, opening the file in place, does write.
  const std::string bytes = slurp(noList);
  // This has to come after the loop, since opening in place changes the file the loop needs
  // untouched.
  auto reopened = store::open(noList);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  EXPECT_NE(slurp(noList), bytes);
}

// Status 1 means the file was read and is not a store; status 3 means it could not be used at all.
// Running compact on the same inputs also shows that a failed source leaves no output file behind.
TEST_F(ToolTest, FilesThatAreNotStoresOrAreHeld) {
  const std::string empty = path("empty.db");
  std::ofstream(empty).close();
  struct Case {
    std::string file, message;
    int status;
  } cases[] = {
      {path("missing.db"), "No such file or directory", 3},
      {empty, "empty file, not a store", 1},
      {tmp_.dir(), "not a regular file", 3},
  };
  for (const Case& c : cases) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"check", c.file},
                                               {"stat", c.file},
                                               {"list", c.file},
                                               {"compact", c.file, path("out.db")}}) {
      Ran r = runTool(args);
      EXPECT_EQ(r.status, c.status) << args[0] << " " << c.file;
      EXPECT_NE(r.err.find(c.message), std::string::npos)
          << args[0] << " " << c.file << ": " << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(path("out.db")));
  // Looking at a missing path must not create it, and the empty file must stay at zero bytes.
  EXPECT_FALSE(fs::exists(path("missing.db")));
  EXPECT_EQ(fs::file_size(empty), 0u);

  // A file a server holds: the tool waits as the server would, then says why it gave up.
  const std::string held = path("held.db");
  makeStore(held, manyRecords(3));
  // The holder is this same process, so the test relies on the lock conflicting between two
  // separate opens, not only between processes.
  auto db = store::open(held);
  ASSERT_TRUE(db.ok());
  Ran r = runTool({"check", held});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(
      r.err,
      held +
          " is locked by another process (a running server?); take a copy with GET /backup on "
          "its metrics listener\n");
  // Success after the close shows that the lock alone caused the refusal.
  ASSERT_TRUE(db.value()->close().ok());
  EXPECT_EQ(runTool({"check", held}).status, 0);
}

TEST_F(ToolTest, CompactKeepsEveryRecordAndDropsTheFreePages) {
  const std::string src = path("src.db");
  Records all = manyRecords(600);
  makeStore(src, all);
  // Deleting most records leaves the file large and its pages mostly free.
  Records kept;
  {
    auto db = store::open(src);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value()
                    ->update([&](store::Tx& tx) -> Result<void> {
                      int i = 0;
                      for (const auto& [k, v] : all) {
                        // Keeps positions 0, 7, 14 and so on up to 595 in key order: 86 of the 600
                        // records stay and 514 are deleted, all in one transaction. A failed
                        // delete returns its error from the update, which then fails the
                        // assertion.
                        if (i++ % 7 == 0) {
                          kept.emplace(k, v);
                        } else if (auto r = tx.bucket("queues")->del(k); !r) {
                          return r;
                        }
                      }
                      return {};
                    })
                    .ok());
  }
  const std::string dst = path("dst.db");
  Ran c = runTool({"compact", src, dst});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(runTool({"check", dst}).status, 0);
  EXPECT_EQ(readStore(dst), kept);
  // The source must hold the same records after compaction, which reads it and writes only to the
  // destination.
  EXPECT_EQ(readStore(src), kept);

  auto statOf = [](const std::string& file) {
    auto db = store::open(file);
    EXPECT_TRUE(db.ok());
    return db.value()->stats();
  };
  store::Stats before = statOf(src), after = statOf(dst);
  EXPECT_LT(after.highWater, before.highWater);
  // Only what the one commit that wrote the file released: the initial empty leaf and list.
  EXPECT_LE(after.freePages.size() + after.heldPages.size(), 2u);
  // Makes the comparison meaningful: the source really had free pages to drop.
  EXPECT_GT(before.freePages.size(), 2u);

  // Never over an existing file.
  const std::string bytes = slurp(dst);
  Ran again = runTool({"compact", src, dst});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(dst), bytes);
}

TEST_F(ToolTest, ExecutableExitsWithTheCommandsStatus) {
  const std::string good = path("good.db"), bad = path("bad.db");
  makeStore(good, manyRecords(3));
  makeStore(bad, {{"00000001", "not json"}});
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"check " + good, 0},       {"check " + bad, 1}, {"check " + path("missing.db"), 3},
      {"list --json " + good, 0}, {"stat", 2},         {"help", 0},
      {"--version", 0},
  };
  for (const Case& c : cases) {
    // The command goes through a shell, so the unquoted paths must contain no spaces. The result
    // is a wait status, not an exit code, and has to be unpacked with the macros below. A binary
    // the shell cannot find would give 127, which matches no case.
    int raw = std::system((std::string(QS_TOOL_BIN) + " " + c.args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.args;
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.args;
  }
}

// Wrong usage gives status 2 with the text on the error stream only; requested help gives status 0
// with the text on the output stream only. The rejected forms include no command, a missing file,
// an unknown option and a surplus argument.
TEST_F(ToolTest, UsageHelpAndVersion) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"check"},
                                             {"frobnicate", "x"},
                                             {"list", "--yaml", "x"},
                                             {"compact", "x"},
                                             {"compact", "--drop", "x", "y"},
                                             {"help", "x"},
                                             {"--version", "x"}}) {
    Ran r = runTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: queue-store"), std::string::npos);
  }
  for (const char* help : {"help", "--help", "-h"}) {
    Ran r = runTool({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: queue-store check FILE", 0), 0u) << r.out;
  }
  Ran v = runTool({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("queue-store " + std::string(version()) + " (revision ")) << v.out;
  EXPECT_TRUE(v.out.ends_with(")\n")) << v.out;
}

TEST_F(ToolTest, CompactRefusesRecordsThatDoNotDecodeUnlessDropped) {
  const std::string src = path("src.db");
  Records records = manyRecords(20);
  // Copied before the two bad records are added, so it is exactly what must remain after dropping
  // them.
  Records good = records;
  records["00000bad"] = "not json";
  records["0000bad2"] = R"({"id":"0000bad2","createdAt":"yesterday"})";
  makeStore(src, records);
  const std::string dst = path("dst.db");
  // Both bad records have to be named in one run, so compact must go on past the first failure
  // before it refuses.
  Ran refused = runTool({"compact", src, dst});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(src + ": record \"00000bad\" does not decode: "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(src + ": record \"0000bad2\" does not decode: "), std::string::npos)
      << refused.err;
  EXPECT_NE(
      refused.err.find("2 record(s) do not decode; nothing written (--drop-bad leaves them out)"),
      std::string::npos)
      << refused.err;
  // Besides proving that nothing was written, this lets the next run use the same path, since
  // compact refuses a destination that exists.
  EXPECT_FALSE(fs::exists(dst));

  Ran dropped = runTool({"compact", "--drop-bad", src, dst});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_NE(dropped.err.find("record \"00000bad\" does not decode: "), std::string::npos)
      << dropped.err;
  // The source holds 22 records; the total reported covers the 20 written, and the two dropped are
  // counted separately.
  EXPECT_NE(dropped.out.find("20 record(s) in "), std::string::npos) << dropped.out;
  EXPECT_NE(dropped.out.find("; 2 record(s) left out"), std::string::npos) << dropped.out;
  EXPECT_EQ(readStore(dst), good);
  EXPECT_EQ(runTool({"check", dst}).status, 0);
}

}  // namespace
}  // namespace qs::tool
