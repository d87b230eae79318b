/*
 * Checks the pages built into the program and the replies made from them. The embedded bytes are
 * compared with the source files on disk, then used as the reference for what serveFile sends,
 * plain or gzipped. Compressed bodies are unpacked with the gunzip helper, which returns nothing
 * for damaged or cut-off data, so such a body fails the comparison. The remaining tests cover the
 * choice of content type and the filling of the poster page. Most tests walk a table of cases,
 * with SCOPED_TRACE naming the row that failed.
 */
#include "pages/pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pages/gunzip.hpp"

namespace qs::pages {
namespace {

using testing::gunzip;

// The HTML subset of kFiles; a new page has to be entered in both lists to get all the checks.
constexpr const char* kPageNames[] = {"about.html", "help.html", "index.html", "poster.html"};
// Every embedded file with the type it is served as.
constexpr struct {
  const char* name;
  const char* type;
} kFiles[] = {
    {"about.html", "text/html; charset=utf-8"},
    {"help.html", "text/html; charset=utf-8"},
    {"index.html", "text/html; charset=utf-8"},
    {"poster.html", "text/html; charset=utf-8"},
    {"common.js", "text/javascript; charset=utf-8"},
    {"sw.js", "text/javascript; charset=utf-8"},
    {"app.webmanifest", "application/manifest+json"},
    {"icon-192.png", "image/png"},
    {"icon-512.png", "image/png"},
};

// Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which the caller rejects before comparing.
std::string readStatic(const std::string& name) {
  std::ifstream in(std::string(QS_STATIC_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Pages, EmbeddedFilesEqualTheFilesInStatic) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const auto page = open(f.name);
    ASSERT_TRUE(page.has_value());
    const std::string file = readStatic(f.name);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(*page, file);
    // Text files must end in a newline; images are exempt, as their last byte is part of the
    // format.
    if (std::string_view(f.type).substr(0, 5) != "image") {
      EXPECT_EQ(file.back(), '\n');
    }
    const Reply r = serveFile("", f.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, f.type);
  }
}

// Names are matched exactly: no folder prefix, no trailing slash, no other letter case and no "./"
// forms.
TEST(Pages, OpenKnowsOnlyThePageFiles) {
  for (const char* name : {"", ".", "static/index.html", "/index.html", "index.html/", "INDEX.HTML",
                           "index.htm", "../static/index.html", "./index.html"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(open(name).has_value());
  }
}

// The rows describe a case-sensitive search for "gzip" anywhere in the header, not a parse of it:
// "x-gzip" counts as a match, while "GZIP" does not.
TEST(ServeFile, GzipDecision) {
  const struct {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br", true},
      {"gzip", true},
      {"", false},
      {"br", false},
      {"identity", false},
      {"GZIP", false},
      {"Gzip", false},
      {"gzip;q=0", true},  // q-values are not read
      {"x-gzip", true},
      {"deflate,gzip", true},
  };
  const std::string page(*open("index.html"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Accept-Encoding: ") + c.acceptEncoding);
    EXPECT_EQ(acceptsGzip(c.acceptEncoding), c.gzip);
    const Reply r = serveFile(c.acceptEncoding, "index.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(r.gzip, c.gzip);
    if (c.gzip) {
      // gunzip returns an optional, so a body that does not unpack fails here rather than being
      // compared as empty text.
      EXPECT_EQ(gunzip(r.body), page);
    } else {
      EXPECT_EQ(r.body, page);
    }
  }
}

TEST(ServeFile, EveryPageIsHtmlAndDecompressesToItsBytes) {
  for (const char* name : kPageNames) {
    SCOPED_TRACE(name);
    const Reply r = serveFile("gzip, deflate, br", name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    ASSERT_TRUE(r.gzip);
    // Must stop the test when it fails, because the next line needs ten bytes for the header.
    ASSERT_GE(r.body.size(), 10u);
    // The length is given because the header contains zero bytes, at which a plain C string would
    // end. The fixed header has a zero time field, so it does not vary with the build or the
    // moment of serving.
    EXPECT_EQ(r.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
    EXPECT_EQ(gunzip(r.body), *open(name));
  }
}

TEST(ServeFile, Errors) {
  const struct {
    const char* name;
    int status;
    const char* body;
  } cases[] = {
      {"missing.html", 404, "404 page not found\n"},
      {"static/about.html", 404, "404 page not found\n"},
      {"", 404, "404 page not found\n"},
      // The folder itself opens but cannot be read as a page.
      {".", 500, "internal error\n"},
  };
  for (const auto& c : cases) {
    // Each error is requested with and without gzip on offer, and the reply must be the same both
    // times.
    for (const char* ae : {"", "gzip"}) {
      SCOPED_TRACE(std::string(c.name) + " with Accept-Encoding " + ae);
      const Reply r = serveFile(ae, c.name);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      EXPECT_FALSE(r.gzip);  // error texts are never compressed
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The extension runs from the last dot of the last path segment and keeps its case: "a.b.c" gives
// ".c", while the dot in "dir.d/file" belongs to the folder and gives nothing.
TEST(ServeFile, ExtensionOf) {
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {
      {"index.html", ".html"}, {"a.b.c", ".c"},        {"noext", ""},      {"dir.d/file", ""},
      {"dir/file.JS", ".JS"},  {".hidden", ".hidden"}, {"trailing.", "."}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extensionOf(c.name), c.ext);
  }
}

// A known extension wins over the content: "a.css" holding "<html>" is still served as CSS.
TEST(ServeFile, ContentTypeFromExtensionOrSniffed) {
  const struct {
    const char* name;
    const char* content;
    const char* want;
  } cases[] = {
      {"a.html", "plain", "text/html; charset=utf-8"},
      {"a.htm", "plain", "text/html; charset=utf-8"},
      {"a.HTML", "plain", "text/html; charset=utf-8"},  // lower-cased on the second try
      {"a.HtM", "plain", "text/html; charset=utf-8"},
      {"a.css", "<html>", "text/css; charset=utf-8"},
      {"a.png", "text", "image/png"},
      // Unknown or missing extensions are sniffed from the content.
      {"a.unknown", "<html><body>", "text/html"},
      {"README", "hello\n", "text/plain"},
      {"README", "\x01\x02", "application/octet-stream"},
      {"dir.html/page", "<!DOCTYPE html>", "text/html"},  // the dot belongs to a folder
      {"dir.html/page", "plain", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.content);
    EXPECT_EQ(contentTypeFor(c.name, c.content), c.want);
  }
}

// The name is escaped for HTML, the short form is the link without its scheme, and braces that
// form no known field are left as they stand.
TEST(Poster, FillsTheNameAndTheLinkAsText) {
  const struct {
    const char* name;
    const char* page;
    const char* id;
    const char* queueName;
    const char* link;
    const char* want;
  } cases[] = {
      {"every field", "<h1>{{name}}</h1><a href=\"/q/{{id}}\">{{short}}</a>", "0a1b2c3d",
       "Кабинет 428", "https://queue.example.org/q/0a1b2c3d",
       "<h1>Кабинет 428</h1><a href=\"/q/0a1b2c3d\">queue.example.org/q/0a1b2c3d</a>"},
      {"markup in the name is text", "{{name}}", "1", "<b>&\"'", "http://x/q/1",
       "&lt;b&gt;&amp;&quot;&#39;"},
      {"plain http loses its scheme too", "{{short}}", "1", "", "http://192.168.1.23:8080/q/1",
       "192.168.1.23:8080/q/1"},
      {"a field twice", "{{name}}-{{name}}", "1", "A", "", "A-A"},
      {"unknown braces stay", "{{x}} {{ {{name", "1", "A", "", "{{x}} {{ {{name"},
      {"a brace at the end", "{{name}}{", "1", "A", "", "A{"},
      {"an empty page", "", "1", "A", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillPoster(c.page, c.id, c.queueName, c.link), c.want);
  }
}

TEST(Poster, TheEmbeddedPageKeepsNoPlaceholder) {
  for (const char* ae : {"", "gzip"}) {
    SCOPED_TRACE(ae);
    const Reply r = servePoster(ae, "0a1b2c3d", "Окно <3>", "https://q.example/q/0a1b2c3d");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(r.gzip, std::string(ae) == "gzip");
    // A failed unpack becomes an empty page. The check for leftover braces would pass on that, but
    // the three searches after it would not.
    const std::string html = r.gzip ? gunzip(r.body).value_or("") : std::string(r.body);
    EXPECT_EQ(html.find("{{"), std::string::npos);
    // The name given has angle brackets in it, so this also shows that the real page receives the
    // escaped text.
    EXPECT_NE(html.find("<h1 id=\"name\">Окно &lt;3&gt;</h1>"), std::string::npos);
    EXPECT_NE(html.find("<p id=\"link\">q.example/q/0a1b2c3d</p>"), std::string::npos);
    EXPECT_NE(html.find("src=\"/q/0a1b2c3d/qr.png\""), std::string::npos);
  }
}

}  // namespace
}  // namespace qs::pages
