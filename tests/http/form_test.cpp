/*
 * Runs formValue over a table of requests and compares the value it finds for one field name with
 * the one each row expects. The rows cover urlencoded and multipart bodies, the query as fallback,
 * and requests where the body must not count. Each row is copied into a fresh Request, so no row
 * depends on another.
 */
#include "http/form.hpp"

#include <gtest/gtest.h>

namespace qs::http {
namespace {

struct Case {
  // Printed on failure, since the one check in the loop would otherwise report the same place for
  // every row.
  int line;
  std::string method, contentType, body, query;
  bool hasQuery;
  bool tooLarge;
  // Empty optional means the field was not found; a bare "name" without "=" is found and expects
  // an empty string.
  std::optional<std::string> want;
};

TEST(FormValue, Table) {
  const std::string mp = "multipart/form-data; boundary=XyZ";
  const std::string mpBody =
      "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nno\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nКаб 1\r\n--XyZ--\r\n";
  // The filename makes this part a file, so its content is not the value and the query's q is
  // expected.
  const std::string mpFile =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"; "
      "filename=\"a.txt\"\r\n\r\nfile\r\n--XyZ--\r\n";
  const std::string ue = "application/x-www-form-urlencoded";
  // The %00 row gives its length, 2, because a plain literal would end at the NUL.
  const Case cases[] = {
      {__LINE__, "POST", ue, "name=A%20B", "", false, false, "A B"},
      {__LINE__, "POST", ue, "name=A+B&name=C", "", false, false, "A B"},
      {__LINE__, "POST", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "name=x", "", false,
       false, "x"},
      {__LINE__, "POST", ue, "name=%26%3D", "", false, false, "&="},
      {__LINE__, "POST", ue, "name=%00x", "", false, false, std::string("\0x", 2)},
      {__LINE__, "POST", ue, "name", "", false, false, ""},
      {__LINE__, "POST", ue, "other=1", "name=q", true, false, "q"},
      {__LINE__, "POST", ue, "name=body", "name=query", true, false, "body"},
      // A bad pair is skipped; the rest still counts.
      {__LINE__, "POST", ue, "name=%zz&name=ok", "", false, false, "ok"},
      {__LINE__, "POST", ue, "name=a;b", "name=q", true, false, "q"},
      {__LINE__, "POST", ue, "name=big", "name=q", true, true, "q"},
      {__LINE__, "POST", "", "name=body", "name=q", true, false, "q"},
      {__LINE__, "POST", "text/plain", "name=body", "", false, false, std::nullopt},
      {__LINE__, "GET", ue, "name=body", "name=q", true, false, "q"},
      {__LINE__, "POST", mp, mpBody, "", false, false, "Каб 1"},
      {__LINE__, "POST", mp, mpBody, "name=q", true, false, "Каб 1"},
      {__LINE__, "POST", mp, mpFile, "name=q", true, false, "q"},
      {__LINE__, "POST", mp, "garbage", "name=q", true, false, "q"},
      {__LINE__, "POST", "multipart/form-data; boundary=\"XyZ\"", mpBody, "", false, false,
       "Каб 1"},
      {__LINE__, "POST", "", "", "", true, false, std::nullopt},
      {__LINE__, "POST", "", "", "x=1&name=%D0%96", true, false, "\xD0\x96"},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.contentType = c.contentType;
    // A body marked too large arrives empty: name=big never reaches the request, and q comes from
    // the query.
    r.body = c.tooLarge ? std::string_view() : std::string_view(c.body);
    r.bodyTooLarge = c.tooLarge;
    r.query = c.query;
    r.hasQuery = c.hasQuery;
    EXPECT_EQ(formValue(r, "name"), c.want) << "line " << c.line;
  }
}

}  // namespace
}  // namespace qs::http
