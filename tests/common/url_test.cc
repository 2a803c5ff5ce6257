// URL splitting: the parts and the readers' error texts.
#include "common/url.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Splits one URL that uses every part, then one without slashes, and finally compares full error
// texts for malformed input.
TEST(SplitURL, Parts) {
  auto r = SplitURL("HTTPS://us%40er:p%3Ass@[fe80::1]:8443/v2/x%20y?a=b#frag");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.scheme, "https");
  // Escapes are decoded, %40 to @ and %3A to a colon, so the second colon here belongs to the
  // password.
  EXPECT_EQ(r.value.userinfo, "us@er:p:ss");
  EXPECT_EQ(r.value.host, "[fe80::1]:8443");
  // The host keeps the IPv6 brackets; Hostname() drops them.
  EXPECT_EQ(r.value.Hostname(), "fe80::1");
  EXPECT_EQ(r.value.Port(), "8443");
  EXPECT_EQ(r.value.path, "/v2/x y");
  EXPECT_EQ(r.value.rawQuery, "a=b");
  EXPECT_EQ(r.value.fragment, "frag");

  auto opaque = SplitURL("proxy.corp:3128");
  ASSERT_FALSE(opaque.err);
  // Without // after the colon, the name becomes the scheme and the port the opaque part.
  EXPECT_EQ(opaque.value.scheme, "proxy.corp");
  EXPECT_EQ(opaque.value.opaque, "3128");
  EXPECT_EQ(opaque.value.host, "");
}

TEST(SplitURL, Errors) {
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1.2.3.4:80", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a%2fb/", R"(parse "http://a%2fb/": invalid URL escape "%2f")"},
      {"http://u{x}@h/", R"(parse "http://u{x}@h/": net/url: invalid userinfo)"},
      {"http://h/%g", R"(parse "http://h/%g": invalid URL escape "%g")"},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitURL(c.in).err.message(), c.err) << c.in;
}

}  // namespace
}  // namespace qv
