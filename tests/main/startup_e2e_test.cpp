// The real executable before it serves: its arguments, the second start-up line with every
// setting in force, variables nobody reads, and the plain reason when the store does not open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/version.hpp"
#include "main/process.hpp"
#include "main/server_fixture.hpp"
#include "main/settings.hpp"
#include "store/store.hpp"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  // Stays -1 unless the shell ended by a normal exit.
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// they are, which the before-and-after comparison of a store needs.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs command (a shell line) in dir; its status and what it wrote.
Ran shell(const std::string& dir, const std::string& command) {
  // Full paths, built from dir, so the capture files are found again whatever the working
  // directory is. The quoting below relies on dir containing no single quote.
  const std::string out = dir + "/.out", err = dir + "/.err";
  // The redirections bind to the last command of the line, so command should be a single one for
  // its output to be captured in full.
  int raw =
      std::system(("cd '" + dir + "' && " + command + " >'" + out + "' 2>'" + err + "'").c_str());
  Ran r;
  // std::system returns a wait status, from which the exit code has to be extracted.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  // Removed so that the next run starts clean and the test's folder holds no extra files.
  fs::remove(out);
  fs::remove(err);
  return r;
}

// The log's lines without their time stamps.
std::vector<std::string> lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  // getline drops the '\n' and yields no empty entry for the last one: "a\nb\n" gives two lines.
  // The 20 characters cut off are the stamp; a line no longer than that is kept whole.
  for (std::string line; std::getline(in, line);)
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

class StartupTest : public ServerFixture {};

TEST_F(StartupTest, VersionAndBadArgumentsNeverTouchAStore) {
  const std::string bin = serverBinary();
  // The relative DB_PATH resolves in dir(), where shell() changes to first. A store opened by
  // mistake would therefore appear there and be caught by the checks at the end.
  Ran v = shell(dir(), "env DB_PATH=v.db '" + bin + "' --version");
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, versionLine("queue-server") + "\n");
  EXPECT_EQ(v.err, "");
  // The revision is the checkout's, or "unknown" outside one.
  Ran git = shell(dir(), "git -C '" QS_SOURCE_DIR "' rev-parse --short HEAD");
  // The output of git ends with a newline, which is cut off before the comparison.
  EXPECT_EQ(std::string(revision()),
            git.status == 0 ? git.out.substr(0, git.out.find('\n')) : "unknown");
  Ran tool = shell(dir(), "'" QS_TOOL_BIN "' --version");
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.out, versionLine("queue-store") + "\n");

  // "--version" is accepted as the sole argument and nothing else is: not with a word behind it,
  // not after "--", and an empty argument ('') counts as one too. "queues.db" shows that a file
  // name is not taken as the store.
  for (const char* args :
       {"--help", "-h", "help", "--version extra", "queues.db", "-- --version", "''"}) {
    SCOPED_TRACE(args);
    Ran r = shell(dir(), "env DB_PATH=bad.db '" + bin + "' " + args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: queue-server [--version]  (settings come from the environment)\n");
  }
  for (const char* file : {"v.db", "bad.db", "queues.db"})
    EXPECT_FALSE(fs::exists(dir() + "/" + file)) << file;
}

TEST_F(StartupTest, SecondLineTellsVersionSettingsAndStore) {
  // METRICS_ADDR stands behind the settings, and the state of the store closes the line.
  const std::string tail = "  METRICS_ADDR=\"\"  ";
  {
    auto s =
        start({{"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "3"}, {"QUEUE_SERVER_HEADER_TIMEOUT", "4"}});
    auto l = lines(s->log());
    // Exactly two lines, since the log is read before a request is made or a queue created.
    ASSERT_EQ(l.size(), 2u) << s->log();
    EXPECT_EQ(l[0].rfind("queue server listening on :8080  APP_URL=", 0), 0u) << l[0];
    const std::string& second = l[1];
    EXPECT_EQ(second.rfind(versionLine("queue-server") + "  ", 0), 0u) << second;
    // Every setting of the table, with the value in force.
    for (const app::Setting& setting : app::settings()) {
      // The blanks in front and the '=' behind make the whole name match, not a part of a longer
      // one.
      EXPECT_NE(second.find("  " + std::string(setting.name) + "="), std::string::npos)
          << setting.name << "\n"
          << second;
    }
    EXPECT_NE(second.find("  QUEUE_SERVER_MAX_JOINS_PER_MINUTE=3  "), std::string::npos) << second;
    EXPECT_NE(second.find("  QUEUE_SERVER_HEADER_TIMEOUT=4  "), std::string::npos) << second;
    // Not set above, so this is the default.
    EXPECT_NE(second.find("  QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE=2000  "), std::string::npos)
        << second;
    EXPECT_TRUE(second.ends_with(tail + "new store")) << second;
    // Two queues for the next start to count. The block then ends, which releases the first server
    // before another opens the same file.
    create(s->port(), "name=a");
    create(s->port(), "name=b");
  }
  auto again = start({{"METRICS_ADDR", "127.0.0.1:0"}});
  auto l = lines(again->log());
  // At least two lines here, not exactly two as above, because this server is also given a metrics
  // address.
  ASSERT_GE(l.size(), 2u) << again->log();
  EXPECT_TRUE(l[1].ends_with("  METRICS_ADDR=\"127.0.0.1:0\"  loaded 2 queues")) << l[1];
}

TEST_F(StartupTest, VariablesNobodyReadsAreNamed) {
  // One name close to a real setting, one unlike the others, one real setting and one test
  // variable. The first two must be reported and the last two must not.
  auto s = start({{"QUEUE_SERVER_MAX_JOIN_PER_MINUTE", "5"},
                  {"QUEUE_SERVER_FROBNICATE", "1"},
                  {"QUEUE_SERVER_KEEP_PLACES", "1"},
                  {"QUEUE_SERVER_TEST_GRACE_MS", "60000"}});
  const std::string log = s->log();
  EXPECT_NE(log.find(" unknown variable QUEUE_SERVER_MAX_JOIN_PER_MINUTE is ignored (did you mean "
                     "QUEUE_SERVER_MAX_JOINS_PER_MINUTE?)\n"),
            std::string::npos)
      << log;
  // The '\n' right after "ignored" shows that no suggestion was added.
  EXPECT_NE(log.find(" unknown variable QUEUE_SERVER_FROBNICATE is ignored\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("unknown variable QUEUE_SERVER_KEEP_PLACES"), std::string::npos) << log;
  EXPECT_NE(log.find("  QUEUE_SERVER_KEEP_PLACES=1  "), std::string::npos) << log;
  EXPECT_EQ(log.find("unknown variable QUEUE_SERVER_TEST"), std::string::npos) << log;
  // The misspelt one set nothing.
  EXPECT_NE(log.find("  QUEUE_SERVER_MAX_JOINS_PER_MINUTE=10  "), std::string::npos) << log;
}

// After "open registry: …" one line says why, in the words queue-store uses for the same file.
TEST_F(StartupTest, StoreThatDoesNotOpenIsExplained) {
  const std::string fixtures = QS_STORE_FIXTURES;
  // Each reason is the text that follows the path of the store in the message, hence the leading
  // blank.
  struct Case {
    const char* name;
    std::string from;  // a file copied to the store's place; empty: 100 bytes of text
    std::string reason;
  } cases[] = {
      {"not a store", "", " is not a store file"},
      {"no valid meta page", fixtures + "/bad_checksum.db",
       " is damaged: no valid meta page (meta page 0: checksum error; meta page 1: checksum "
       "error)"},
      {"a page that is not a tree page", fixtures + "/root_is_freelist.db",
       " is damaged: page 7 is not a tree page (a free-list page)"},
      {"a page reached twice", fixtures + "/branch_cycle_to_root.db",
       " is damaged: page 8 is reached twice (from page 9 and from page 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // copy_file refuses to overwrite by default, so the file of the previous case has to be
    // removed first.
    fs::remove(db());
    if (c.from.empty()) {
      std::ofstream(db()) << std::string(100, 'x');
    } else {
      fs::copy_file(c.from, db());
    }
    // Kept to show that a failed start leaves the file byte for byte as it was.
    const std::string before = slurp(db());
    ServerProcess p({{"DB_PATH", db()}});
    EXPECT_EQ(p.wait(30s), 1);
    auto l = lines(p.log());
    // Guards the index size() - 2 below, which would wrap for a log of one line.
    ASSERT_GE(l.size(), 2u) << p.log();
    EXPECT_EQ(l[l.size() - 2].rfind("open registry: ", 0), 0u) << p.log();
    EXPECT_EQ(l.back(), db() + c.reason) << p.log();
    EXPECT_EQ(slurp(db()), before);
    Ran check = shell(dir(), "'" QS_TOOL_BIN "' check '" + db() + "'");
    EXPECT_EQ(check.status, 1);
    // The '\n' in front means the reason is a line of its own, and the last one, in what the tool
    // prints.
    EXPECT_TRUE(check.out.ends_with("\n" + db() + c.reason + "\n")) << check.out;
  }

  // Held by another process: said at once, without reading the file.
  fs::remove(db());
  // The test process itself creates the store and holds it open. held must live to the end of the
  // test, as both the server and the tool have to find the file locked.
  auto held = store::open(db());
  ASSERT_TRUE(held.ok()) << held.message();
  ServerProcess p({{"DB_PATH", db()}});
  EXPECT_EQ(p.wait(30s), 1);
  auto l = lines(p.log());
  ASSERT_GE(l.size(), 2u) << p.log();
  EXPECT_EQ(l[l.size() - 2], "open registry: timeout");
  EXPECT_EQ(l.back(), db() + " is locked by another process (a running server?)");
  Ran check = shell(dir(), "'" QS_TOOL_BIN "' check '" + db() + "'");
  // A locked file has its own exit code, 3, while the damaged files above give 1.
  EXPECT_EQ(check.status, 3);
  // The tool writes this to stderr and goes on after a semicolon, so just the start is compared.
  EXPECT_EQ(check.err.rfind(l.back() + ";", 0), 0u) << check.err;
}

}  // namespace
}  // namespace qs::testing
