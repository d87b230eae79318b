// The JSON reader on arbitrary text, into the live message envelope and a stored record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string type, token, name, entryId;
  const qs::json::Field msg[] = {
      {"type", &type}, {"token", &token}, {"name", &name}, {"entryId", &entryId}};
  (void)qs::json::decodeObject(text, msg);

  std::string id, qname;
  int64_t createdAt = 0, lastActiveAt = 0;
  const qs::json::Field record[] = {
      {"id", &id}, {"name", &qname}, {"createdAt", &createdAt}, {"lastActiveAt", &lastActiveAt}};
  if (qs::json::decodeObject(text, record).ok()) {
    // What decodes writes back as valid JSON text.
    std::string out;
    qs::json::Writer w(out);
    w.beginObject();
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(qname);
    w.key("createdAt");
    w.integer(createdAt);
    w.endObject();
    if (!qs::json::decodeObject(out, record).ok()) __builtin_trap();
  }
  return 0;
}
