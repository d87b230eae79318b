// The queue record's two readers on the same bytes. Whatever the stored-form reader reads, the
// general reader reads as the same record; the stored-form reader only ever declines, it never
// refuses a text or reads it differently. And what the general reader reads is written back as
// a text that both read as the same record, the stored-form reader taking it whenever encodeMeta
// wrote it plainly (no string that needs an escape, no number of nineteen digits), so that a
// store written by this server is read on the fast path at start.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "registry/registry.hpp"

namespace {

using qs::registry::QueueMeta;

bool same(const QueueMeta& a, const QueueMeta& b) {
  return a.ID == b.ID && a.Name == b.Name && a.CreatedAt == b.CreatedAt &&
         a.LastActiveAt == b.LastActiveAt && a.Unlisted == b.Unlisted;
}

void require(bool holds, const char* what, std::string_view text) {
  if (holds) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// True when encodeMeta writes s between its quotes as it stands: valid UTF-8 without a control
// character, '"', '\\', '<', '>', '&', U+2028 or U+2029, each of which it escapes.
bool writtenPlain(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
      ++i;
      continue;
    }
    const qs::Rune r = qs::decodeRune(s, i);
    if (!r.valid || r.cp == 0x2028 || r.cp == 0x2029) return false;
    i += r.len;
  }
  return true;
}

// Numbers of up to eighteen digits, which the stored-form reader takes without a range check.
bool shortNumber(int64_t v) {
  return v > -1000000000000000000 && v < 1000000000000000000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = qs::registry::decodeStoredForm(text);
  const auto general = qs::registry::decodeGeneralForm(text);
  if (stored) {
    require(general.ok(), "the stored-form reader reads what the general reader refuses", text);
    require(same(*stored, general.value()), "the two readers read different records", text);
  }
  if (!general) return 0;

  const std::string again = qs::registry::encodeMeta(general.value());
  const auto generalAgain = qs::registry::decodeGeneralForm(again);
  require(generalAgain.ok() && same(generalAgain.value(), general.value()),
          "a record written back does not read as itself", again);
  const auto storedAgain = qs::registry::decodeStoredForm(again);
  const bool plain = writtenPlain(general->ID) && writtenPlain(general->Name) &&
                     shortNumber(general->CreatedAt) && shortNumber(general->LastActiveAt);
  require(storedAgain.has_value() == plain,
          plain ? "the stored-form reader declines a plainly written record"
                : "the stored-form reader takes a record with an escape or a long number",
          again);
  if (storedAgain) {
    require(same(*storedAgain, general.value()), "the stored-form reader misreads it", again);
  }
  return 0;
}
