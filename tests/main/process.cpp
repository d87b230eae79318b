/*
 * Forks and executes the server binary with a merged environment, then follows it through a pipe
 * on its standard output and a log file on its standard error. The port is known only after
 * waitReady has read it from the pipe. The exit status is collected once, in wait, and kept in
 * status_, which running, signal and kill consult before touching the pid.
 */
#include "main/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace qs::testing {

std::string serverBinary() {
  return QS_SERVER_BIN;
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env, uint16_t port, int maxFiles) {
  static int counter = 0;
  logPath_ = (std::filesystem::temp_directory_path() / ("qs-server-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(++counter) + ".log"))
                 .string();
  env["QUEUE_SERVER_TEST_ADDR"] = "127.0.0.1:" + std::to_string(port);
  // Sanitizer reports of the child go to its log; leaks of a killed process mean nothing.
  env.emplace("ASAN_OPTIONS", "detect_leaks=0");

  // An inherited variable that env also sets is left out, so the child does not get two values for
  // one name. The pointers in envp point into vars, which must not change after they are taken.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) vars.push_back(kv);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of executed programs; the dup2 copy on descriptor 1
  // lacks the flag and survives into the server.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string bin = serverBinary();
  pid_ = ::fork();
  if (pid_ == 0) {
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out[1], 1);
    ::dup2(logFd, 2);
    // Set in the child, so the test process keeps its own limit; execve preserves it.
    if (maxFiles > 0) {
      rlimit lim{static_cast<rlim_t>(maxFiles), static_cast<rlim_t>(maxFiles)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  stdoutFd_ = out[0];
}

ServerProcess::~ServerProcess() {
  kill();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  std::filesystem::remove(logPath_);
}

bool ServerProcess::waitReady(std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Short polls let the deadline be checked while the server is silent.
    pollfd p{stdoutFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char c;
      ssize_t n = ::read(stdoutFd_, &c, 1);
      if (n <= 0) return false;  // the process ended without a port line
      if (c == '\n') {
        port_ = static_cast<uint16_t>(std::stoi(line));
        return true;
      }
      line.push_back(c);
    }
  }
  return false;
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for again, so later calls answer from here.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported the shell's way: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ServerProcess::running() {
  return pid_ > 0 && !wait(std::chrono::milliseconds(0)).has_value();
}

void ServerProcess::signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void ServerProcess::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the child, so no zombie remains.
    wait(std::chrono::seconds(30));
  }
}

std::string ServerProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qs::testing
