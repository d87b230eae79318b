/*
 * Checks how requests are matched to routes, how redirects are worded and how paths are tidied.
 * Each row of the main table gives a method and target and expects either a route's pattern with
 * its captured id or a reply made by the router itself. The handlers only write their pattern to a
 * shared string, so no server or connection is needed. Two smaller tests call redirect and
 * cleanPath directly.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace qs::http {
namespace {

std::string headerOf(const Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "<none>";
}

// The routes of the service, each answering with its own name and the {id} it saw.
Router serviceRoutes(std::string* hit) {
  Router router;
  for (const char* pattern : {"GET /{$}", "GET /help.html", "GET /queues", "POST /new",
                              "GET /q/{id}", "GET /q/{id}/ws", "GET /q/{id}/qr.png"}) {
    std::string p = pattern;
    // The string behind hit must outlive the router. The exchange is unused, which is what lets
    // the table test call handlers with a null one.
    router.handle(p, [hit, p](const std::shared_ptr<Exchange>&) { *hit = p; });
  }
  return router;
}

struct Case {
  int line;
  std::string method;
  std::string target;
  std::string route;  // the pattern that runs, or empty for the router's own reply
  std::string id;
  // Stays 0 in rows where a route runs, since the test moves on before looking at it. An empty
  // allow or location is skipped too, not checked for absence.
  int status;  // of the router's own reply
  std::string allow;
  std::string location;
  std::string body;
};

TEST(Router, Table) {
  // The path is split into segments before unescaping, so /q/ab%2Fc stays one segment below /q and
  // gives the id ab/c. Unclean paths are redirected ahead of any lookup: //x// goes to /x/ though
  // no route has that path, and a query is kept.
  const Case cases[] = {
      {__LINE__, "GET", "/", "GET /{$}", "", 0, "", "", ""},
      {__LINE__, "HEAD", "/", "GET /{$}", "", 0, "", "", ""},
      {__LINE__, "GET", "/help.html", "GET /help.html", "", 0, "", "", ""},
      {__LINE__, "GET", "/queues", "GET /queues", "", 0, "", "", ""},
      {__LINE__, "HEAD", "/queues", "GET /queues", "", 0, "", "", ""},
      {__LINE__, "POST", "/new", "POST /new", "", 0, "", "", ""},
      {__LINE__, "GET", "/q/abc", "GET /q/{id}", "abc", 0, "", "", ""},
      {__LINE__, "GET", "/q/ab%2Fc", "GET /q/{id}", "ab/c", 0, "", "", ""},
      {__LINE__, "GET", "/q/%D0%96", "GET /q/{id}", "\xD0\x96", 0, "", "", ""},
      {__LINE__, "GET", "/q/ws", "GET /q/{id}", "ws", 0, "", "", ""},
      {__LINE__, "GET", "/q/abc/ws", "GET /q/{id}/ws", "abc", 0, "", "", ""},
      {__LINE__, "HEAD", "/q/abc/ws", "GET /q/{id}/ws", "abc", 0, "", "", ""},
      {__LINE__, "GET", "/q/abc/qr.png", "GET /q/{id}/qr.png", "abc", 0, "", "", ""},
      {__LINE__, "GET", "/q/abc?x=1", "GET /q/{id}", "abc", 0, "", "", ""},
      // Not found.
      {__LINE__, "GET", "/index.html", "", "", 404, "", "", "404 page not found\n"},
      {__LINE__, "GET", "/about.html", "", "", 404, "", "", "404 page not found\n"},
      {__LINE__, "GET", "/static/about.html", "", "", 404, "", "", "404 page not found\n"},
      {__LINE__, "GET", "/q/", "", "", 404, "", "", "404 page not found\n"},
      {__LINE__, "GET", "/q/abc/", "", "", 404, "", "", "404 page not found\n"},
      {__LINE__, "GET", "/q/abc/x", "", "", 404, "", "", "404 page not found\n"},
      {__LINE__, "GET", "/Queues", "", "", 404, "", "", "404 page not found\n"},
      {__LINE__, "PUT", "/nothing", "", "", 404, "", "", "404 page not found\n"},
      // Wrong method.
      {__LINE__, "GET", "/new", "", "", 405, "POST", "", "Method Not Allowed\n"},
      {__LINE__, "HEAD", "/new", "", "", 405, "POST", "", "Method Not Allowed\n"},
      {__LINE__, "POST", "/queues", "", "", 405, "GET, HEAD", "", "Method Not Allowed\n"},
      {__LINE__, "DELETE", "/", "", "", 405, "GET, HEAD", "", "Method Not Allowed\n"},
      {__LINE__, "BREW", "/q/abc/ws", "", "", 405, "GET, HEAD", "", "Method Not Allowed\n"},
      // Unclean paths, redirected whatever they would find.
      {__LINE__, "GET", "/q//ws", "", "", 301, "", "/q/ws",
       "<a href=\"/q/ws\">Moved Permanently</a>.\n\n"},
      {__LINE__, "GET", "/q/abc/../def", "", "", 301, "", "/q/def",
       "<a href=\"/q/def\">Moved Permanently</a>.\n\n"},
      {__LINE__, "GET", "/./queues?a=b", "", "", 301, "", "/queues?a=b",
       "<a href=\"/queues?a=b\">Moved Permanently</a>.\n\n"},
      {__LINE__, "GET", "//x//", "", "", 301, "", "/x/",
       "<a href=\"/x/\">Moved Permanently</a>.\n\n"},
      {__LINE__, "POST", "/a/../new", "", "", 301, "", "/new", ""},
      {__LINE__, "HEAD", "/..", "", "", 301, "", "/", ""},
      {__LINE__, "GET", "/q/%D0%96/./x", "", "", 301, "", "/q/%D0%96/x",
       "<a href=\"/q/%D0%96/x\">Moved Permanently</a>.\n\n"},
      // Malformed escapes.
      {__LINE__, "GET", "/q/%zz", "", "", 400, "", "", "400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    std::string hit;
    Router router = serviceRoutes(&hit);
    Request r;
    r.method = c.method;
    r.target = c.target;
    // Splits the target into the parts that route matches on, so it comes after target is set and
    // before route.
    splitTarget(r, r.target);
    Router::Match m = router.route(r);
    // A match gives a handler and leaves the captured id in r.id; without one the handler is null
    // and m.reply is the answer.
    if (!c.route.empty()) {
      ASSERT_NE(m.handler, nullptr);
      (*m.handler)(nullptr);
      EXPECT_EQ(hit, c.route);
      EXPECT_EQ(r.id, c.id);
      continue;
    }
    ASSERT_EQ(m.handler, nullptr);
    EXPECT_EQ(m.reply.status, c.status);
    EXPECT_EQ(m.reply.body, c.body);
    if (!c.allow.empty()) {
      EXPECT_EQ(headerOf(m.reply, "Allow"), c.allow);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(headerOf(m.reply, "Location"), c.location);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(m.reply.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(headerOf(m.reply, "X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 301) {
      // A HEAD redirect keeps the content type although its body is empty; a POST one has neither.
      EXPECT_EQ(m.reply.contentType, c.method == "POST" ? "" : "text/html; charset=utf-8");
    }
  }
}

TEST(Redirect, SeeOtherForms) {
  Request get;
  get.method = "GET";
  get.path = "/q/abc";
  Response r = redirect(get, "/q/a<b>\"'&", 303);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  // The target lands inside an HTML attribute, so all five special characters are escaped, both
  // quotes as numeric references.
  EXPECT_EQ(r.body, "<a href=\"/q/a&lt;b&gt;&#34;&#39;&amp;\">See Other</a>.\n\n");

  Request post;
  post.method = "POST";
  post.path = "/new";
  Response p = redirect(post, "/q/0a1b2c3d", 303);
  EXPECT_EQ(p.contentType, "");
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(headerOf(p, "Location"), "/q/0a1b2c3d");

  // Relative targets resolve against the request path; bytes outside ASCII are escaped.
  Response rel = redirect(get, "x/../y\xD0\x96?q=1", 303);
  // The last segment of /q/abc is replaced, giving /q/x/../y, which tidies to /q/y; the query is
  // left as it was.
  EXPECT_EQ(headerOf(rel, "Location"), "/q/y%D0%96?q=1");
}

TEST(CleanPath, Cases) {
  // An absolute path cannot climb above its root, so /../a becomes /a, while a/../.. keeps a
  // leftover .. and an empty path becomes a dot. The final slash is dropped here, yet the router
  // table wants /x/ for //x//, so the router cannot use this result as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},        {"/a/b", "/a/b"},    {"//a", "/a"},     {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"},     {"/a/b/..", "/a"}, {"a/../..", ".."},
      {"", "."},         {"/a//b//", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace qs::http
