/*
 * Checks how parseUrl splits a URL into scheme, lower-cased host, port, path and query, with
 * decoded query parameters. It also checks that parseUrl rejects empty hosts and ports above
 * 65535. The date tests run formatHttpDate and parseHttpDate on wFileTime values. Those values
 * count 100 ns units from 1 January 1601: 0 formats as that date, and one second is 10,000,000.
 * Only the fixed "Sun, 06 Nov 1994 08:49:37 GMT" form is accepted.
 */
#include <gtest/gtest.h>

#include "http/http_date.h"
#include "http/url.h"

namespace {

using Parameters = std::map<std::u16string, std::vector<std::u16string>>;

struct UrlCase {
  std::u16string_view text;
  std::u16string_view scheme;
  std::u16string_view host;
  uint16_t port;
  std::u16string_view pathAndQuery;
  std::u16string_view path;
  std::u16string_view query;
  Parameters parameters;
};

class UrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTest, SplitsIntoParts) {
  const UrlCase& expected = GetParam();
  // Per the table, the scheme keeps "://" and is lower-cased. The port defaults to 80, 443 or 21
  // by scheme, and to 0 when there is no scheme.
  const auto url = parseUrl(expected.text);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->url == expected.text);
  EXPECT_TRUE(url->scheme == expected.scheme);
  EXPECT_TRUE(url->host == expected.host);
  EXPECT_EQ(url->port, expected.port);
  EXPECT_TRUE(url->pathAndQuery == expected.pathAndQuery);
  EXPECT_TRUE(url->path == expected.path);
  EXPECT_TRUE(url->query == expected.query);
  EXPECT_TRUE(url->queryParameters == expected.parameters);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlTest,
    ::testing::Values(
        UrlCase{u"http://Host:8080/a?b=1", u"http://", u"host", 8080, u"/a?b=1", u"/a", u"b=1", {{u"b", {u"1"}}}},
        UrlCase{u"HTTP://EXAMPLE.com", u"http://", u"example.com", 80, u"/", u"/", u"", {}},
        UrlCase{u"https://h/x/y", u"https://", u"h", 443, u"/x/y", u"/x/y", u"", {}},
        UrlCase{u"ftp://h/", u"ftp://", u"h", 21, u"/", u"/", u"", {}},
        UrlCase{u"gopher://h:70/", u"gopher://", u"h", 70, u"/", u"/", u"", {}},
        UrlCase{u"h/p", u"", u"h", 0, u"/p", u"/p", u"", {}},
        UrlCase{u"http://h/p?a=1&a=%41+b&c&=e&d=x=y", u"http://", u"h", 80, u"/p?a=1&a=%41+b&c&=e&d=x=y", u"/p",
                u"a=1&a=%41+b&c&=e&d=x=y",
                {{u"a", {u"1", u"A b"}}, {u"c", {u""}}, {u"", {u"e"}}, {u"d", {u"x=y"}}}},
        UrlCase{u"http://h:65535/", u"http://", u"h", 65535, u"/", u"/", u"", {}}));

TEST(UrlTest, RejectsEmptyHostAndPortAbove65535) {
  // 65536 is one past the largest port, and 99999999999 does not fit in 32 bits.
  // 18446744073709551696 is 2^64 + 80, which would read as 80 if the digits wrapped in 64 bits.
  for (const std::u16string_view text : {u"", u"http://", u"http:///path", u"http://:80/", u"http://h:65536/",
                                         u"http://h:99999999999/",
                                         u"http://h:18446744073709551696/"}) {
    EXPECT_FALSE(parseUrl(text).has_value());
  }
}

TEST(HttpDateTest, FormatsAndParsesBackExactly) {
  // 6 November 1994 08:49:37 UTC, the example date of the HTTP standard.
  constexpr wFileTime kExample = 124'285'853'770'000'000;
  EXPECT_TRUE(formatHttpDate(kExample) == u"Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate(u"Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
  EXPECT_TRUE(formatHttpDate(0) == u"Mon, 01 Jan 1601 00:00:00 GMT");
  // 2000 is divisible by 400 and so is a leap year. 29 Feb 23:59:59 is therefore exactly one
  // second before 1 March.
  EXPECT_EQ(parseHttpDate(u"Tue, 29 Feb 2000 23:59:59 GMT"), parseHttpDate(u"Wed, 01 Mar 2000 00:00:00 GMT").value() - 10'000'000);
}

TEST(HttpDateTest, RejectsEveryOtherForm) {
  for (const std::u16string_view text : {
           u"Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
           u"Sun Nov  6 08:49:37 1994",        // asctime
           u"Mon, 06 Nov 1994 08:49:37 GMT",   // wrong weekday
           u"Sun, 6 Nov 1994 08:49:37 GMT",    // day without its leading zero
           u"Sun, 06 nov 1994 08:49:37 GMT",   // month in lower case
           u"Sun, 06 Nov 1994 08:49:37 UTC",
           u"Sun, 06 Nov 1994 8:49:37 GMT",
           u"Sun, 06 Nov 1994 24:00:00 GMT",
           u"Thu, 29 Feb 1900 00:00:00 GMT",   // 1900 is no leap year
           u"Sun, 06 Nov 1994 08:49:37 GMT ",
           u"Sun, 06 Nov 1994  08:49:37 GMT",
           u"Sun, +6 Nov 1994 08:49:37 GMT",
           u"Sat, 31 Dec 1600 23:59:59 GMT",   // before the file-time epoch
           u"",
       }) {
    EXPECT_FALSE(parseHttpDate(text).has_value());
  }
}

}  // namespace
