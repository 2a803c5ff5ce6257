// The copying writer and the object dumps of debug and trace logging.
#include "utils/logutil.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>

#include "common/anonymize.h"
#include "common/gofmt.h"

namespace qv::utils {

// Works in place and depth first, and reports a change so that WriteDump re-serialises only when
// it must.
bool MaskEnvInJSON(nlohmann::json& j) {
  bool changed = false;
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s.find('=') == std::string::npos) return false;
    std::string masked = MaskEnvEntry(s);
    if (masked == s) return false;
    // s refers to the string inside j, so it must not be used once j is assigned.
    j = std::move(masked);
    return true;
  }
  if (j.is_object()) {
    auto name = j.find("name");
    auto value = j.find("value");
    // A name that itself contains '=' is skipped, because the joined NAME=value text could then be
    // split at the wrong place.
    if (name != j.end() && value != j.end() && name->is_string() && value->is_string() &&
        name->get_ref<const std::string&>().find('=') == std::string::npos) {
      const std::string& n = name->get_ref<const std::string&>();
      // The pair is masked as one entry and the name cut off again: for "TOKEN" the value starts
      // at 5 + 1 = 6. This relies on MaskEnvEntry keeping the "NAME=" part unchanged.
      std::string masked = MaskEnvEntry(n + "=" + value->get<std::string>()).substr(n.size() + 1);
      if (masked != value->get_ref<const std::string&>()) {
        *value = std::move(masked);
        changed = true;
      }
    }
  }
  if (j.is_structured()) {
    // The |= does not short-circuit, so elements after the first change are still masked.
    for (auto& v : j) changed |= MaskEnvInJSON(v);
  }
  return changed;
}

WriteResult CachedWriter::Write(std::string_view data) {
  // The lock also covers the inner write, so concurrent writes reach the copy and the inner writer
  // in the same order.
  std::lock_guard lock(mu_);
  try {
    b_.append(data);
  } catch (const std::exception& e) {
    // If the copy cannot grow, nothing is passed on and the count is 0.
    return {0, Error::New(e.what())};
  }
  if (w_ != nullptr) {
    WriteResult r = w_->Write(data);
    if (r.err) return r;
    if (r.n < data.size()) return {r.n, ErrShortWrite()};
  }
  return {data.size(), {}};
}

std::string CachedWriter::Bytes() const {
  std::lock_guard lock(mu_);
  return b_;
}

std::string CachedWriter::String() const { return Bytes(); }

namespace detail {

std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  char* raw = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && raw != nullptr) ? raw : ti.name();
  // The demangled text is allocated with malloc, so it is released with free once copied; on
  // failure raw is null, which free accepts.
  std::free(raw);
  // The project's records read like their package and type: "container.Foo".
  if (HasPrefix(name, "qv::")) {
    name.erase(0, 4);
    for (size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) {
      name.replace(at, 2, ".");
    }
  }
  return name;
}

Result<std::string> MarshalJSON(const std::function<nlohmann::json()>& make) {
  try {
    // The conversion runs inside the try as well, so a throwing to_json and a dump that meets
    // invalid UTF-8 both end as an error.
    return {make().dump(), {}};
  } catch (const std::exception& e) {
    return {"", Error::New(e.what())};
  }
}

void LogMarshalError(const std::string& type_name, const Error& err) {
  log::Errorf("log(error marshaling object {}): {}", type_name, err);
}

void LogInvalidArgument(const std::string& type_name) { log::Errorf("log(invalid argument type {})", type_name); }

std::string FormatHeader(std::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const fmt::format_error& e) {
    // A broken header format must not lose the dump; say what went wrong in
    // place, as a printf-style formatter would.
    return fmt::format("{} %!(BADFORMAT {})", format, e.what());
  }
}

void WriteDump(log::Level level, std::string_view header, std::string_view body) {
  log::Entry().Log(level, "|/_  (cont below)");
  const Anon& anon = SharedAnon();
  std::string raw = ">> ";
  raw += anon.Replace(header);
  raw += ' ';
  // The anonymizer knows option names, not that a proxy variable's value
  // holds a password or that an imported variable is secret.
  auto j = nlohmann::json::parse(body, nullptr, false);
  // A body that is not JSON, such as "<nil>", is discarded by the non-throwing parse and goes out
  // as plain text, as does one with nothing to mask. Either way the anonymizer runs last.
  if (!j.is_discarded() && MaskEnvInJSON(j)) {
    raw += anon.Replace(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    raw += anon.Replace(body);
  }
  raw += '\n';
  log::WriteRaw(raw);
}

}  // namespace detail
}  // namespace qv::utils
