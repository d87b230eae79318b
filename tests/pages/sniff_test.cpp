/*
 * Pins the content type guessed from a body's leading bytes, through a table of signatures and a
 * separate test of how far the guess looks. Input that matches no signature becomes text/plain or
 * application/octet-stream, depending on whether it holds binary control bytes; empty input is
 * text.
 */
#include "pages/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qs::pages {
namespace {

using namespace std::string_literals;

TEST(Sniff, Signatures) {
  const struct {
    // Names the failing row by its source line, since many inputs are binary and would make poor
    // trace labels.
    int line;
    // Rows with zero bytes need the s suffix, or the string would stop at the first zero. Some
    // literals are split because a hex escape swallows every hex digit after it: "\x00def" would
    // be read as a single escape.
    std::string in;
    const char* want;
  } cases[] = {
      {__LINE__, "<!DOCTYPE html>\n<title>x</title>", "text/html"},
      {__LINE__, "<!doctype HTML>", "text/html"},
      {__LINE__, " \t\r\n\f<html>", "text/html"},
      {__LINE__, "<p class=x>", "text/html"},
      {__LINE__, "<b>bold</b>", "text/html"},
      {__LINE__, "<!-- note -->", "text/html"},
      // A tag must end at a blank or ">", so a longer word is not HTML.
      {__LINE__, "<htmlish>", "text/plain"},
      {__LINE__, "<br/>", "text/plain"},
      {__LINE__, "<html", "text/plain"},
      {__LINE__, "  <?xml version=\"1.0\"?>", "text/xml"},
      {__LINE__, "%PDF-1.7", "application/pdf"},
      {__LINE__, " %PDF-1.7", "text/plain"},
      {__LINE__, "%!PS-Adobe-3.0", "application/postscript"},
      {__LINE__, "\xef\xbb\xbfhello", "text/plain"},
      {__LINE__, "\xfe\xff\x00h"s, "text/plain"},
      {__LINE__, "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s, "image/png"},
      {__LINE__, "GIF89a\x01\x00"s, "image/gif"},
      {__LINE__, "\xff\xd8\xff\xe0"s, "image/jpeg"},
      {__LINE__, "BM\x00\x01"s, "image/bmp"},
      {__LINE__, "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {__LINE__, "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {__LINE__, "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {__LINE__, "ID3\x03\x00"s, "audio/mpeg"},
      {__LINE__, "OggS\x00\x02"s, "application/ogg"},
      {__LINE__,
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "isommp41"s,
       "video/mp4"},
      {__LINE__, "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {__LINE__, "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {__LINE__, "PK\x03\x04\x14\x00"s, "application/zip"},
      {__LINE__, "plain words\n", "text/plain"},
      {__LINE__, "", "text/plain"},
      {__LINE__,
       "abc\x00"
       "def"s,
       "application/octet-stream"},
      {__LINE__, "abc\x1b[0m", "text/plain"},  // ESC is allowed in text
      {__LINE__, "\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    EXPECT_EQ(sniffContentType(c.in), c.want);
  }
}

// Only the first 512 bytes count: a binary byte later on does not make text binary.
TEST(Sniff, LooksAtFirst512BytesOnly) {
  // The zero byte lands at offset 512, just past the examined range; in the second string it sits
  // at offset 511, the last byte that counts.
  std::string text(512, 'a');
  EXPECT_EQ(sniffContentType(text + '\0'), "text/plain");
  std::string early(511, 'a');
  EXPECT_EQ(sniffContentType(early + '\0'), "application/octet-stream");
}

}  // namespace
}  // namespace qs::pages
