#include "pages/sniff.hpp"

#include <array>
#include <cstdint>

// Follows the WHATWG MIME Sniffing standard, "rules for identifying an unknown MIME type" with the
// sniff-scriptable flag set: a server has no reason to hide HTML from the browser, and the browser
// would sniff the same way.
namespace qs::pages {

namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// A pattern row: bytes of `pattern` are compared after AND-ing the input with `mask` (same length).
// With `skipWhitespace`, leading whitespace of the input is ignored first.
struct Pattern {
  Bytes pattern;
  Bytes mask;
  bool skipWhitespace;
  const char* type;
};

bool matches(Bytes in, const Pattern& p) {
  std::size_t s = 0;
  if (p.skipWhitespace)
    while (s < in.size() && isWhitespace(static_cast<unsigned char>(in[s]))) ++s;
  if (in.size() - s < p.pattern.size()) return false;
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[s + i]) & static_cast<unsigned char>(p.mask[i]);
    if (b != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  return true;
}

// HTML signatures: letters compared without case (mask 0xDF), then a tag-terminating byte, a
// blank or ">". "<!--" is followed by any of those too.
constexpr std::array<Bytes, 17> kHtmlTags{"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

bool isHtml(Bytes in) {
  std::size_t s = 0;
  while (s < in.size() && isWhitespace(static_cast<unsigned char>(in[s]))) ++s;
  for (Bytes tag : kHtmlTags) {
    if (in.size() - s < tag.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      auto c = static_cast<unsigned char>(in[s + i]);
      const auto t = static_cast<unsigned char>(tag[i]);
      if (t >= 'A' && t <= 'Z') c &= 0xDF;
      same = c == t;
    }
    const auto end = static_cast<unsigned char>(in[s + tag.size()]);
    if (same && (end == 0x20 || end == 0x3E)) return true;
  }
  return false;
}

// Rows after HTML, in the order the standard lists them: scriptable, then text BOMs, images,
// audio and video with fixed signatures, archives. The masks are written out byte for byte.
const std::array<Pattern, 23> kPatterns{{
    {"<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml"},
    {"%PDF-", "\xFF\xFF\xFF\xFF\xFF", false, "application/pdf"},
    {"%!PS-Adobe-", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "application/postscript"},
    {Bytes("\xFE\xFF\x00\x00", 4), Bytes("\xFF\xFF\x00\x00", 4), false, "text/plain"},
    {Bytes("\xFF\xFE\x00\x00", 4), Bytes("\xFF\xFF\x00\x00", 4), false, "text/plain"},
    {"\xEF\xBB\xBF", "\xFF\xFF\xFF", false, "text/plain"},
    // Images.
    {Bytes("\x00\x00\x01\x00", 4), "\xFF\xFF\xFF\xFF", false, "image/x-icon"},
    {Bytes("\x00\x00\x02\x00", 4), "\xFF\xFF\xFF\xFF", false, "image/x-icon"},
    {"BM", "\xFF\xFF", false, "image/bmp"},
    {"GIF87a", "\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/gif"},
    {"GIF89a", "\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/gif"},
    {Bytes("RIFF\x00\x00\x00\x00WEBPVP", 14),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14), false, "image/webp"},
    {"\x89PNG\r\n\x1A\n", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/png"},
    {"\xFF\xD8\xFF", "\xFF\xFF\xFF", false, "image/jpeg"},
    // Audio and video with a fixed signature.
    {Bytes("FORM\x00\x00\x00\x00"
           "AIFF",
           12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false, "audio/aiff"},
    {"ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Bytes("OggS\x00", 5), "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Bytes("MThd\x00\x00\x00\x06", 8), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "audio/midi"},
    {Bytes("RIFF\x00\x00\x00\x00"
           "AVI ",
           12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false, "video/avi"},
    {Bytes("RIFF\x00\x00\x00\x00WAVE", 12),
     Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false, "audio/wave"},
    // Archives.
    {"\x1F\x8B\x08", "\xFF\xFF\xFF", false, "application/x-gzip"},
    {"PK\x03\x04", "\xFF\xFF\xFF\xFF", false, "application/zip"},
    {Bytes("Rar \x1A\x07\x00", 7), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "application/x-rar-compressed"},
}};

// Position of the first archive row: MP4 and WebM are tested between audio/video and archives.
constexpr std::size_t kFirstArchive = 20;

std::uint32_t bigEndian32(Bytes in, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(in[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(in[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(in[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(in[at + 3])};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, major or compatible.
bool isMp4(Bytes in) {
  if (in.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(in, 0);
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4)
    if (in.substr(at, 3) == "mp4") return true;
  return false;
}

// An EBML document whose DocType element (0x42 0x82) says "webm", within its first 38 bytes.
bool isWebm(Bytes in) {
  if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  std::size_t iter = 4;
  while (iter < in.size() && iter < 38) {
    if (in[iter] == '\x42' && iter + 1 < in.size() && in[iter + 1] == '\x82') {
      iter += 2;
      if (iter >= in.size()) break;
      // The element size is a variable-length integer whose length is its leading zero bits + 1.
      std::size_t sizeLen = 1;
      unsigned mask = 0x80;
      while (sizeLen < 8 && (static_cast<unsigned char>(in[iter]) & mask) == 0) {
        mask >>= 1;
        ++sizeLen;
      }
      iter += sizeLen;
      if (iter + 4 > in.size()) break;
      while (iter < in.size() && in[iter] == '\0') ++iter;
      return in.substr(iter, 4) == "webm";
    }
    ++iter;
  }
  return false;
}

bool hasBinaryByte(Bytes in) {
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

std::string sniffContentType(std::string_view content) {
  const Bytes in = content.substr(0, 512);
  if (isHtml(in)) return "text/html";
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    if (i == kFirstArchive) {
      if (isMp4(in)) return "video/mp4";
      if (isWebm(in)) return "video/webm";
    }
    if (matches(in, kPatterns[i])) return kPatterns[i].type;
  }
  // MPEG audio without an ID3 tag is left out: its frame test in the standard is ambiguous and
  // nothing this server carries could be mistaken for it.
  if (!hasBinaryByte(in)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace qs::pages
