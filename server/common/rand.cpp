/*
 * Turns kernel random bytes into lowercase hexadecimal text, and aborts the process when the
 * kernel reports an error other than an interrupted call.
 */
#include "common/rand.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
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

}  // namespace

std::string randHex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char small[32];
  std::vector<unsigned char> big;
  unsigned char* bytes = small;
  // Up to 32 bytes stay on the stack; a larger n needs a heap buffer.
  if (n > sizeof small) {
    big.resize(n);
    bytes = big.data();
  }
  fillRandom(bytes, n);
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace qs
