// Masks secret values in text before it is logged: the monitor's own command
// line, host command lines, environment lists and configuration dumps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Anon {
 public:
  explicit Anon(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

  // A masked copy of the text.
  std::string Replace(std::string_view text) const;
  // Masks the buffer in place and returns it.
  std::string& ReplaceBytes(std::string& buffer) const;

  const std::vector<std::string>& prefixes() const { return prefixes_; }

 private:
  std::vector<std::string> prefixes_;
};

Anon NewAnonymizer(const std::vector<std::string>& prefixes);

// The option and variable names whose values are secrets, in table order.
const std::vector<std::string>& SecretPrefixes();

// The shared anonymizer, built at load and never changed.
const Anon& SharedAnon();

// Variable names whose whole value is secret though no prefix says so: the
// platform's secret files, imported under their file names. The importer adds
// them, every masking of environment entries reads them; safe from any task.
void AddSecretEnvName(std::string name);
bool IsSecretEnvName(std::string_view name);

// One environment entry (NAME=value) fit for logging: the whole value hidden
// when NAME is a table name or an imported secret, a user and password taken
// out of *_proxy and *_PROXY values, then the shared anonymizer over it all.
std::string MaskEnvEntry(std::string_view entry);

// A command line fit for logging, its arguments joined with single blanks:
// every NAME=value argument (an environment entry handed on, as to "qv-runc
// install -e") masked as MaskEnvEntry masks one, then the shared anonymizer
// over the whole, which also masks a secret option's value in the next
// argument.
std::string MaskCommandLine(const std::vector<std::string>& args);

// A proxy address fit for logging: a user name and password in it are
// replaced ("http://xxxxx:xxxxx@proxy:3128"); anything else is unchanged.
std::string MaskProxyURL(std::string_view url);

}  // namespace qv
