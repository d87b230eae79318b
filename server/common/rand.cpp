#include "common/rand.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qs {

namespace {

void fillRandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier or token is safe to hand out.
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked for, so the loop goes on with the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// The kernel's bytes drawn a block at a time, so that a join costs no system call of its own
// for its token and identifier. Each byte is handed out once and wiped as it goes.
struct Pool {
  static constexpr std::size_t kSize = 256;
  unsigned char bytes[kSize];
  std::size_t left = 0;  // bytes [0, left) are still unused

  void take(unsigned char* out, std::size_t n) {
    if (n > kSize) return fillRandom(out, n);
    if (left < n) {
      fillRandom(bytes, kSize);
      left = kSize;
    }
    left -= n;
    std::memcpy(out, bytes + left, n);
    explicit_bzero(bytes + left, n);
  }
};

thread_local Pool pool;

}  // namespace

std::string randHex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char small[32];
  std::vector<unsigned char> big;
  unsigned char* bytes = small;
  if (n > sizeof small) {
    big.resize(n);
    bytes = big.data();
  }
  pool.take(bytes, n);
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace qs
