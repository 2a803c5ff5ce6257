// The JSON form of the log: each line read back by a JSON reader, the relay
// of other programs' output, and secrets masked as in the text form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/anonymize.h"
#include "common/hexec.h"
#include "common/log.h"
#include "testing/testing.h"

namespace qv {
namespace {

using nlohmann::json;

// Every captured line as a JSON object; a line that does not parse fails.
std::vector<json> Objects(const testing::LogCapture& cap) {
  std::vector<json> out;
  for (const auto& line : cap.Lines()) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    EXPECT_TRUE(j.is_object()) << line;
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

TEST(LogJSON, LineHasTimeLevelMsgThenSortedFields) {
  std::string line = log::FormatJSONLine("2026-12-15T02:42:43+01:00", log::Level::Warning, "Could not \"reload\"",
                                         {{"out", "a\nb"}, {"error", "exit status 1"}, {"msg", "clash"}});
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-15T02:42:43+01:00\",\"level\":\"warning\",\"msg\":\"Could not \\\"reload\\\"\","
            "\"error\":\"exit status 1\",\"fields.msg\":\"clash\",\"out\":\"a\\nb\"}\n");
  json j = json::parse(line);
  EXPECT_EQ(j["out"], "a\nb");
  EXPECT_EQ(j["fields.msg"], "clash");
}

TEST(LogJSON, EveryLevelAndOddBytesStayReadable) {
  testing::LogCapture cap;
  log::SetFormat(log::Format::JSON);
  log::SetLevel(log::Level::Trace);
  log::Error("e");
  log::Warn("w");
  log::WithError(Error::New("boom")).Info("i");
  log::With("bytes", std::string("bad\xff\x01")).Debug("d\ttab");
  log::Trace("t");
  auto objs = Objects(cap);
  ASSERT_EQ(objs.size(), 5u);
  const char* levels[] = {"error", "warning", "info", "debug", "trace"};
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ(objs[i]["level"], levels[i]);
    EXPECT_TRUE(objs[i]["time"].is_string());
    EXPECT_TRUE(objs[i].contains("msg"));
    EXPECT_FALSE(objs[i].contains("source")) << "the monitor's own lines carry no source";
  }
  EXPECT_EQ(objs[2]["error"], "boom");
  EXPECT_EQ(objs[3]["msg"], "d\ttab");
  EXPECT_EQ(objs[3]["bytes"], "bad\xef\xbf\xbd\x01");  // U+FFFD for the byte that is not UTF-8
}

TEST(LogJSON, TextStaysTheDefault) {
  testing::LogCapture cap;
  EXPECT_EQ(log::GetFormat(), log::Format::Text);
  log::With("k", "v").Info("m");
  EXPECT_NE(cap.Text().find("level=info msg=m k=v\n"), std::string::npos) << cap.Text();
  log::Format f = log::Format::Text;
  EXPECT_TRUE(log::ParseFormat("json", &f));
  EXPECT_EQ(f, log::Format::JSON);
  EXPECT_TRUE(log::ParseFormat("text", &f));
  EXPECT_EQ(f, log::Format::Text);
  for (const char* bad : {"JSON", "", "logfmt", "json "}) EXPECT_FALSE(log::ParseFormat(bad, &f)) << bad;
}

TEST(LogJSON, DumpLinesContinueTheirLevel) {
  testing::LogCapture cap;
  log::SetFormat(log::Format::JSON);
  log::SetLevel(log::Level::Debug);
  log::Debug("|/_  (cont below)");
  log::WriteRaw(">> conf {\"Env\": [\"A=1\"]}\nsecond\nlast without end");
  auto objs = Objects(cap);
  ASSERT_EQ(objs.size(), 4u);
  EXPECT_EQ(objs[1]["msg"], ">> conf {\"Env\": [\"A=1\"]}");
  EXPECT_EQ(objs[3]["msg"], "last without end");
  for (size_t i = 1; i < objs.size(); ++i) {
    EXPECT_EQ(objs[i]["level"], "debug");
    EXPECT_EQ(objs[i]["source"], "dump");
  }
}

TEST(LogJSON, RelayedOutputCarriesItsSource) {
  testing::LogCapture cap;
  log::SetFormat(log::Format::JSON);
  {
    log::RelayWriter relay("installer", 2);
    // Lines cut anywhere by the pipe's reads, a CR LF, an empty line, and a
    // last line without its end.
    for (std::string_view piece : {"first li", "ne\nsecond\r\n", "\nthi", "rd"}) {
      WriteResult r = relay.Write(piece);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, piece.size());
    }
  }
  auto objs = Objects(cap);
  ASSERT_EQ(objs.size(), 4u);
  const char* msgs[] = {"first line", "second", "", "third"};
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ(objs[i]["msg"], msgs[i]);
    EXPECT_EQ(objs[i]["source"], "installer");
    EXPECT_EQ(objs[i]["level"], "info");
  }
}

TEST(LogJSON, RelayInTextFormPassesBytesThrough) {
  testing::LogCapture cap;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    log::RelayWriter relay("journal", fds[1]);
    EXPECT_FALSE(relay.Write("raw line\npart").err);
  }
  ::close(fds[1]);
  auto got = ReadAll(fds[0], "pipe");
  ::close(fds[0]);
  EXPECT_EQ(got.value, "raw line\npart");
  EXPECT_EQ(cap.Text(), "");  // not through the logger
}

TEST(LogJSON, ChildOutputIsRelayedNotInherited) {
  // A child given no writer would write straight to the monitor's output;
  // in JSON its lines come through the log with the source "command".
  testing::LogCapture cap;
  log::SetFormat(log::Format::JSON);
  ASSERT_FALSE(ExecAndWait({"/bin/sh", "-c", "echo out; echo err >&2"}, nullptr, nullptr, {}));
  auto objs = Objects(cap);
  std::vector<std::string> msgs;
  for (const auto& o : objs) {
    if (o.value("source", "") == "command") msgs.push_back(o["msg"]);
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"out", "err"}));
}

TEST(LogJSON, SecretsMaskedAsInTheTextForm) {
  // What the monitor logs about command lines, environments and dumps, in
  // both forms: the same masked values, and no secret in clear in JSON.
  const std::vector<std::string> secrets = {"s3cr3tpw", "t0ken-abc", "hunter2x"};
  auto logAll = [&] {
    log::Infof("Input arguments: {}",
               MaskCommandLine({"/qv-oci-mon", "-userpwd", "admin:s3cr3tpw", "-e", "REGISTRY_PASS=t0ken-abc"}));
    log::With("env", MaskEnvEntry("REGISTRY_PASS=hunter2x")).Info("RUNTIME ENV");
    log::Debug("|/_  (cont below)");
    log::WriteRaw(SharedAnon().Replace(">> conf {\"REGISTRY_PASS\": \"hunter2x\"}") + "\n");
  };
  std::string text;
  std::vector<json> objs;
  {
    testing::LogCapture cap;
    log::SetLevel(log::Level::Debug);
    logAll();
    text = cap.Text();
  }
  {
    testing::LogCapture cap;
    log::SetLevel(log::Level::Debug);
    log::SetFormat(log::Format::JSON);
    logAll();
    objs = Objects(cap);
    for (const auto& s : secrets) EXPECT_EQ(cap.Text().find(s), std::string::npos) << s;
  }
  ASSERT_EQ(objs.size(), 4u);
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
  // The values a reader gets from JSON are the text form's values.
  const std::string args = objs[0]["msg"];
  EXPECT_NE(args.find("-userpwd *****:********"), std::string::npos) << args;
  EXPECT_NE(text.find(log::FormatValue(args)), std::string::npos) << text;
  const std::string env = objs[1]["env"];
  EXPECT_EQ(env.rfind("REGISTRY_PASS=*", 0), 0u) << env;
  EXPECT_NE(text.find("env=" + log::FormatValue(env)), std::string::npos) << text;
  EXPECT_EQ(objs[3]["source"], "dump");
  EXPECT_NE(text.find(objs[3]["msg"].get<std::string>() + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
