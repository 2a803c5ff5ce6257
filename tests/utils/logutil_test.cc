// The copying writer and the object dumps.
#include "utils/logutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/anonymize.h"
#include "common/io.h"
#include "common/log.h"
#include "testing/testing.h"

namespace qv::demo {
struct Rec {
  std::string name;
  std::vector<std::string> env;
};
void to_json(nlohmann::json& j, const Rec& r) { j = nlohmann::json{{"Name", r.name}, {"Env", r.env}}; }
}  // namespace qv::demo

namespace qv::utils {
namespace {

// A writer that takes at most `limit` bytes per call, as a full pipe or a
// quota-limited sink would.
struct LimitedWriter : Writer {
  size_t limit;
  std::string got;
  explicit LimitedWriter(size_t l) : limit(l) {}
  WriteResult Write(std::string_view data) override {
    size_t n = std::min(limit, data.size());
    got.append(data.substr(0, n));
    return {n, {}};
  }
};

TEST(CachedWriter, WithoutInnerWriterOnlyCollects) {
  CachedWriter cw;
  EXPECT_EQ(cw.Write("out ").n, 4u);
  WriteResult r = cw.Write("more\n");
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(cw.String(), "out more\n");
  EXPECT_EQ(cw.Bytes(), cw.String());
}

TEST(CachedWriter, PassesBytesOn) {
  LimitedWriter inner(100);
  CachedWriter cw(&inner);
  ASSERT_FALSE(cw.Write("hello").err);
  EXPECT_EQ(inner.got, "hello");
  EXPECT_EQ(cw.String(), "hello");
}

TEST(CachedWriter, ShortWriteFailsButCopyKeepsEverything) {
  LimitedWriter inner(3);
  CachedWriter cw(&inner);
  WriteResult r = cw.Write("abcdef");
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.err, ErrShortWrite());
  EXPECT_EQ(r.err.message(), "short write");
  EXPECT_EQ(cw.String(), "abcdef");
}

TEST(CachedWriter, InnerErrorIsReturned) {
  FdWriter closed(-1);
  CachedWriter cw(&closed);
  WriteResult r = cw.Write("x");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "write: bad file descriptor");
  EXPECT_EQ(cw.String(), "x");
}

class DumpTest : public ::testing::Test {
 protected:
  testing::LogCapture cap;
  // The raw dump line, or "" when none was written.
  std::string DumpLine() const {
    for (const auto& l : cap.Lines()) {
      if (l.rfind(">> ", 0) == 0) return l;
    }
    return "";
  }
  bool HasContLine(const char* level) const {
    for (const auto& l : cap.Lines()) {
      if (l.find(std::string("level=") + level + " msg=\"|/_  (cont below)\"") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(DumpTest, NoObjectGivesNilBody) {
  log::SetLevel(log::Level::Debug);
  const std::vector<std::string>* none = nullptr;
  DebugDumpObjectJS(none);
  EXPECT_TRUE(HasContLine("debug")) << cap.Text();
  EXPECT_EQ(DumpLine(), ">> *[]string = <nil>");
}

TEST_F(DumpTest, HeaderForms) {
  log::SetLevel(log::Level::Trace);
  demo::Rec rec{"qv", {"A=1"}};
  struct Case {
    std::function<void()> dump;
    std::string want;
  } cases[] = {
      {[&] { DebugDumpObjectJS(&rec); }, R"(>> *demo.Rec = {"Env":["A=1"],"Name":"qv"})"},
      {[&] { DebugDumpObjectJS(rec, "CONFIG:"); }, R"(>> CONFIG: {"Env":["A=1"],"Name":"qv"})"},
      {[&] {
         TraceDumpObjectJS(std::map<std::string, int>{{"a", 1}}, "map {} of {}:", 1, "x");
       },
       R"(>> map 1 of x: {"a":1})"},
      {[&] { DebugDumpObjectJS(std::optional<int>()); }, ">> *int = <nil>"},
  };
  for (const auto& c : cases) {
    testing::LogCapture one;
    c.dump();
    bool found = false;
    for (const auto& l : one.Lines()) found |= (l == c.want);
    EXPECT_TRUE(found) << "want " << c.want << " in\n" << one.Text();
  }
}

TEST_F(DumpTest, SecretsAreMaskedInHeaderAndBody) {
  log::SetLevel(log::Level::Debug);
  std::vector<std::string> env{"PATH=/bin", "REGISTRY_PASS=hunter2"};
  DebugDumpObjectJS(env, "env of {}", "REGISTRY_PASS=hunter3");
  std::string line = DumpLine();
  EXPECT_NE(line.find("PATH=/bin"), std::string::npos) << line;
  EXPECT_NE(line.find("REGISTRY_PASS="), std::string::npos) << line;
  EXPECT_EQ(cap.Text().find("hunter"), std::string::npos) << cap.Text();
}

// A proxy password or an imported secret in an environment list, or in a
// pod's environment (name and value), is masked as the entry would be.
TEST_F(DumpTest, EnvironmentEntriesAreMaskedAsEnvironmentEntries) {
  log::SetLevel(log::Level::Debug);
  AddSecretEnvName("QV_LOGUTIL_TEST_IMPORTED");
  struct Case {
    std::function<void()> dump;
    std::string want;
  } cases[] = {
      {[] {
         DebugDumpObjectJS(std::vector<std::string>{"HTTPS_PROXY=http://u:pr0xy@p:3128", "A=1"}, "env");
       },
       R"(>> env ["HTTPS_PROXY=http://xxxxx:xxxxx@p:3128","A=1"])"},
      {[] { DebugDumpObjectJS(std::vector<std::string>{"QV_LOGUTIL_TEST_IMPORTED=imp0rted"}, "env"); },
       R"(>> env ["QV_LOGUTIL_TEST_IMPORTED=********"])"},
      {[] {
         DebugDumpObjectJS(nlohmann::json::parse(R"({"env":[{"name":"https_proxy","value":"http://u:pr0xy@p"}]})"),
                           "pod");
       },
       R"(>> pod {"env":[{"name":"https_proxy","value":"http://xxxxx:xxxxx@p"}]})"},
  };
  for (const auto& c : cases) {
    testing::LogCapture one;
    c.dump();
    bool found = false;
    for (const auto& l : one.Lines()) found |= (l == c.want);
    EXPECT_TRUE(found) << "want " << c.want << " in\n" << one.Text();
    EXPECT_EQ(one.Text().find("pr0xy"), std::string::npos) << one.Text();
    EXPECT_EQ(one.Text().find("imp0rted"), std::string::npos) << one.Text();
  }
}

TEST_F(DumpTest, LevelGates) {
  log::SetLevel(log::Level::Info);
  DebugDumpObjectJS(1, "x");
  log::SetLevel(log::Level::Debug);
  TraceDumpObjectJS(1, "x");
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(DumpTest, UnencodableObjectLogsError) {
  log::SetLevel(log::Level::Debug);
  DebugDumpObjectJS(std::string("bad\xff"));
  EXPECT_EQ(DumpLine(), "");
  EXPECT_FALSE(HasContLine("debug"));
  EXPECT_TRUE(cap.Contains("level=error msg=\"log(error marshaling object string): ")) << cap.Text();
  EXPECT_TRUE(cap.Contains("invalid UTF-8")) << cap.Text();
}

TEST_F(DumpTest, NonStringHeaderLogsError) {
  log::SetLevel(log::Level::Debug);
  DebugDumpObjectJS(std::vector<int>{1}, 42);
  EXPECT_EQ(DumpLine(), "");
  EXPECT_TRUE(cap.Contains("level=error msg=\"log(invalid argument type int)\"")) << cap.Text();
}

TEST(TypeName, GoLikeNames) {
  EXPECT_EQ(TypeName<std::string>(), "string");
  EXPECT_EQ(TypeName<const std::vector<std::string>*>(), "*[]string");
  EXPECT_EQ((TypeName<std::map<std::string, std::string>>()), "map[string]string");
  EXPECT_EQ(TypeName<demo::Rec>(), "demo.Rec");
}

}  // namespace
}  // namespace qv::utils
