// The one base64 of the tree: known encodings with every padding length,
// both alphabets, and strict decoding.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Base64, KnownEncodingsRoundTrip) {
  struct {
    std::string plain;
    bool urlSafe;
    std::string encoded;
  } cases[] = {
      {"", false, ""},
      {"f", false, "Zg=="},    // two padding bytes
      {"fo", false, "Zm8="},   // one
      {"foo", false, "Zm9v"},  // none
      {"foob", false, "Zm9vYg=="},
      {"fooba", false, "Zm9vYmE="},
      {"foobar", false, "Zm9vYmFy"},
      {"user:pass", false, "dXNlcjpwYXNz"},
      {std::string("\0\0\0", 3), false, "AAAA"},
      {"\xfb\xff", false, "+/8="},
      {"\xfb\xff", true, "-_8="},
      {"\xfb\xff\xbf", false, "+/+/"},
      {"\xfb\xff\xbf", true, "-_-_"},
      {"\xff", true, "_w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain, c.urlSafe), c.encoded) << c.encoded;
    if (c.urlSafe) continue;  // decoding takes the standard alphabet only
    auto d = Base64Decode(c.encoded);
    ASSERT_FALSE(d.err) << c.encoded << ": " << d.err;
    EXPECT_EQ(d.value, c.plain) << c.encoded;
  }
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\x00", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_FALSE(d.err);
    EXPECT_EQ(d.value, s);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff", true), "-_8=");
  for (std::string bad : {"a", "ab=c", "====", "YQ=\n", "Y Q=="}) EXPECT_TRUE(Base64Decode(bad).err) << bad;
}

TEST(Base64, DecodeErrorNamesFirstBadByte) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a", "illegal base64 data at input byte 0"},         // not a multiple of four
      {"Zm9vYg=", "illegal base64 data at input byte 4"},   // padding cut short
      {"ab=c", "illegal base64 data at input byte 2"},      // padding inside the text
      {"====", "illegal base64 data at input byte 0"},      // padding only
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding before the end
      {"YQ=\n", "illegal base64 data at input byte 2"},     // no line breaks
      {"-_8=", "illegal base64 data at input byte 0"},      // the URL alphabet
  };
  for (const auto& c : cases) {
    auto d = Base64Decode(c.text);
    ASSERT_TRUE(d.err) << c.text;
    EXPECT_EQ(d.err.message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qv
