// Runs the real queue-server executable for end-to-end tests, on an ephemeral port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace qs::testing {

class ServerProcess {
 public:
  // Starts the server with these environment variables on top of the test's own, listening on
  // 127.0.0.1 (port 0 = ephemeral; the port is read from its standard output). maxFiles > 0
  // caps the descriptors the process may open (soft and hard limit).
  explicit ServerProcess(std::map<std::string, std::string> env, uint16_t port = 0,
                         int maxFiles = 0);
  ~ServerProcess();

  // Waits for the port line; false when the process ended first (then see exitCode).
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(30));
  uint16_t port() const { return port_; }

  // Waits for the process to end; its exit status, or none when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill();
  // Sends sig and returns at once.
  void signal(int sig);
  bool running();

  // Everything the server wrote to standard error so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string logPath_;
  uint16_t port_ = 0;
  std::optional<int> status_;
};

// The executable under test.
std::string serverBinary();

}  // namespace qs::testing
