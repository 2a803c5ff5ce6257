// The environment value.
#include "common/env.h"

extern char** environ;

namespace qv {
namespace {

// The entry's name: the text before the first '=' (the whole entry without one).
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Environment::Environment(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    // The first of a name counts, as for the process's own look-up.
    if (eq == std::string::npos || Lookup(std::string_view(e).substr(0, eq))) continue;
    Set(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
  }
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (NameOf(e) == name) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string Environment::Get(std::string_view name) const { return Lookup(name).value_or(""); }

void Environment::Set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (NameOf(e) == name) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Environment::List() const {
  std::lock_guard lock(mu_);
  return entries_;
}

EnvironmentPtr NewEnvironment(const std::vector<std::string>& entries) {
  return std::make_shared<Environment>(entries);
}

EnvironmentPtr ReadProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return NewEnvironment(entries);
}

}  // namespace qv
