// A command-line option parser in the classic single-dash form of small
// tools: "-name value", "-name=value", "--name" alike; switches take no
// separate value; parsing stops at the first argument that is not an option
// (or after "--"). Messages and the usage text follow that form too.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace qv::flag {

// Returned by Parse for "-h"/"-help" when no such option is defined.
const Error& ErrHelp();

class FlagSet {
 public:
  // `name` appears in the usage's first line ("Usage of NAME:").
  explicit FlagSet(std::string name);

  // Definitions; the returned pointers stay valid for the set's life.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  uint64_t* Uint(const std::string& name, uint64_t def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  // An option whose every occurrence calls `set` with its value (a list, say);
  // an error from `set` makes the value invalid.
  void Func(const std::string& name, const std::string& usage, std::function<Error(std::string_view)> set);

  // Parses `args` (without the program name). On a bad option the message
  // and the usage go to the output and the error is returned; a help request
  // writes the usage and returns ErrHelp().
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of NAME:" and the option list.
  std::string Usage() const;
  // The option list alone: per option "  -name type" and its help text, with
  // "(default ...)" when the default is not the type's zero value.
  std::string Defaults() const;
  // Where messages and the usage go; standard error unless set.
  void SetOutput(std::function<void(std::string_view)> out) { output_ = std::move(out); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string type_name;  // "string", "uint", ...; empty for switches
    std::string def_text;   // the default as text
    bool is_zero_default = true;
    bool quote_default = false;
    bool is_bool = false;
    std::function<Error(std::string_view)> set;
  };
  Flag& Define(Flag f);
  Error Fail(std::string message);
  void Write(std::string_view text) const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::map<std::string, bool> actual_;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<uint64_t> uints_;
  std::deque<int64_t> ints_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> output_;
};

}  // namespace qv::flag
