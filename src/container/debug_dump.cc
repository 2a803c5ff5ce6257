// Go-like and raw JSON dumps of runtime records for the debug and trace levels.
#include "container/debug_dump.h"

#include <nlohmann/json.hpp>

#include "common/anonymize.h"
#include "utils/logutil.h"

namespace qv::container {

namespace {

// Walks the value recursively and appends to one shared string. Strings and keys go out bare,
// without quotes or escapes, so {"A":["x",null],"B":1} becomes {A:[x <nil>] B:1}: made for
// reading, and not to be parsed again.
void GoDump(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        GoDump(v, out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ' ';
        first = false;
        GoDump(v, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string: out += j.get_ref<const std::string&>(); break;
    case nlohmann::json::value_t::null: out += "<nil>"; break;
    default: out += j.dump(); break;
  }
}

}  // namespace

std::string MaskedDump(const std::string& jsonText) {
  auto j = nlohmann::json::parse(jsonText, nullptr, false);
  std::string out;
  // Text that does not parse is dumped as it came instead of raising an error. Both branches meet
  // at the anonymizer below, which therefore sees the finished text.
  if (j.is_discarded()) {
    out = jsonText;
  } else {
    // A container's environment holds proxy passwords and imported secrets
    // that the anonymizer alone does not know.
    utils::MaskEnvInJSON(j);
    GoDump(j, out);
  }
  return SharedAnon().Replace(out);
}

void DumpJS(log::Level level, const std::string& header, const std::string& jsonText) {
  // Checked first, so that a disabled level costs no parsing or masking.
  if (!log::IsLevelEnabled(level)) return;
  log::Entry().Log(level, "|/_  (cont below)");
  std::string body = jsonText.empty() ? "<nil>" : jsonText;
  auto j = nlohmann::json::parse(jsonText, nullptr, false);
  // The record is serialized again when the masking returns true; otherwise the body keeps its
  // original formatting. The replace handler matters because dump() would otherwise throw on a
  // string that is not valid UTF-8.
  if (!j.is_discarded() && utils::MaskEnvInJSON(j)) {
    body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  log::WriteRaw(SharedAnon().Replace(">> " + header + " " + body) + "\n");
}

}  // namespace qv::container
