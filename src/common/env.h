// The monitor's environment as a value: start-up reads the process
// environment once into it and passes it down; what the monitor learns for
// later runs (the chosen registry secret, secrets imported from files) is set
// on it, never on the process. Commands the monitor starts get their
// environment built from it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// NAME=value entries in the order first set. Shared by the install path, the
// REST server and the handlers, which read it while the install decision
// adds to it: every call is safe alongside every other.
class Environment {
 public:
  Environment() = default;
  // From NAME=value entries; a later entry of a name replaces an earlier one.
  explicit Environment(const std::vector<std::string>& entries);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The value, or nothing when the name is not set.
  std::optional<std::string> Lookup(std::string_view name) const;
  // The value; empty when the name is not set.
  std::string Get(std::string_view name) const;
  // Sets or replaces the name's value.
  void Set(std::string_view name, std::string_view value);
  // Every entry as NAME=value, in order: the environment of a child process.
  std::vector<std::string> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

using EnvironmentPtr = std::shared_ptr<Environment>;

// An environment of the given entries (tests; an empty one when none).
EnvironmentPtr NewEnvironment(const std::vector<std::string>& entries = {});

// The process environment, read once by start-up (its only reader).
EnvironmentPtr ReadProcessEnvironment();

}  // namespace qv
