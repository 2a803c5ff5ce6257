// The option parser.
#include "common/goflag.h"

#include <unistd.h>

#include <cerrno>

#include "common/gofmt.h"
#include "common/io.h"

namespace qv::flag {
namespace {

// Parses command-line options into typed storage and builds the usage text from the same
// definitions. Bool, String, Uint, Int and Func each register a Flag whose setter turns text into
// a value, so Parse can treat them alike apart from switches. The typed setters write through a
// pointer into a deque owned by the set and leave the old value alone when the text is refused.
// Definitions must come before Parse, which looks names up in flags_ and records in actual_ those
// it has set.
const Error& ErrParse() {
  static const Error e = Error::New("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return {true, Error()};
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return {false, Error()};
  }
  return {false, ErrParse()};
}

// An unsigned number with an optional base prefix (0x, 0o, 0b, or a leading 0
// for octal); underscores may separate digits after a prefix.
Result<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return {0, ErrParse()};
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else {
      // Only the leading 0 is dropped here: "017" leaves "17" in base 8 and gives 15.
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  uint64_t v = 0;
  bool range = false, any = false;
  // A prefix counts as an underscore just passed, so "0x" with nothing after it is refused, while
  // "0x_1f" is accepted because no digit has been seen yet.
  char last = prefixed ? '_' : 0;
  for (char c : s) {
    if (c == '_' && prefixed) {
      if (last == '_' && any) return {0, ErrParse()};
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return {0, ErrParse()};
    }
    // Letters up to z were given digit values above, so this one test refuses both "12a" in base
    // 10 and "08" in base 8.
    if (d >= base) return {0, ErrParse()};
    // Checked before the multiplication, which would wrap. In base 10 with v at
    // 1844674407370955161, a digit 5 still fits and a 6 does not. The loop goes on after an
    // overflow so that a bad character further along is reported as a syntax error instead.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) range = true;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
    last = c;
  }
  if (!any && !(base == 8 && prefixed && s.empty())) return {0, ErrParse()};
  if (last == '_') return {0, ErrParse()};
  if (range) return {UINT64_MAX, ErrRange()};
  return {v, Error()};
}

Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUint(s);
  if (u.err == ErrParse()) return {0, u.err};
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // is out of range without one.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (u.err || u.value > limit) return {neg ? INT64_MIN : INT64_MAX, ErrRange()};
  return {neg ? static_cast<int64_t>(0 - u.value) : static_cast<int64_t>(u.value), Error()};
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::Define(Flag f) {
  // The key is copied first because f is moved into the map in the same call. Defining a name
  // again replaces the earlier option, whose pointer then keeps its last value.
  std::string name = f.name;
  return flags_.insert_or_assign(name, std::move(f)).first->second;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // A deque does not move its elements when it grows at the end, so this pointer and the setter's
  // copy of it stay valid as more options are defined.
  bool* p = &bools_.emplace_back(def);
  Define(Flag{name, usage, "", def ? "true" : "false", !def, false, true, [p](std::string_view v) {
                auto r = ParseBool(v);
                if (!r.err) *p = r.value;
                return r.err;
              }});
  return p;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  std::string* p = &strings_.emplace_back(def);
  Define(Flag{name, usage, "string", def, def.empty(), true, false, [p](std::string_view v) {
                *p = std::string(v);
                return Error();
              }});
  return p;
}

uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, const std::string& usage) {
  uint64_t* p = &uints_.emplace_back(def);
  Define(Flag{name, usage, "uint", std::to_string(def), def == 0, false, false, [p](std::string_view v) {
                auto r = ParseUint(v);
                if (!r.err) *p = r.value;
                return r.err;
              }});
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  int64_t* p = &ints_.emplace_back(def);
  Define(Flag{name, usage, "int", std::to_string(def), def == 0, false, false, [p](std::string_view v) {
                auto r = ParseInt(v);
                if (!r.err) *p = r.value;
                return r.err;
              }});
  return p;
}

void FlagSet::Func(const std::string& name, const std::string& usage, std::function<Error(std::string_view)> set) {
  Define(Flag{name, usage, "value", "", true, false, false, std::move(set)});
}

// Names are added after their setter has succeeded and are not cleared by a later Parse.
bool FlagSet::IsSet(const std::string& name) const { return actual_.count(name) > 0; }

void FlagSet::Write(std::string_view text) const {
  if (output_) {
    output_(text);
    return;
  }
  // Usage text on standard error: nowhere to report a failure of its own.
  static_cast<void>(WriteFd(2, text));
}

Error FlagSet::Fail(std::string message) {
  Error err = Error::New(std::move(message));
  Write(err.message() + "\n");
  Write(Usage());
  return err;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    if (!f.type_name.empty()) b += " " + f.type_name;
    // A one-letter switch keeps its help on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    std::string usage = f.usage;
    // The replacement is six characters long and itself begins with a newline; stepping over all
    // six keeps the search from finding that newline again without end.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    b += usage;
    if (!f.is_zero_default) {
      b += " (default " + (f.quote_default ? Quote(f.def_text) : f.def_text) + ")";
    }
    out += b + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

Error FlagSet::Parse(const std::vector<std::string>& all) {
  size_t i = 0;
  for (; i < all.size(); i++) {
    const std::string& s = all[i];
    // A lone "-" is an ordinary argument and ends the options, as does an empty string.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    // The first "=" splits, so "-a=b=c" gives the name "a" and the value "b=c".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Write(Usage());
        return ErrHelp();
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A switch does not look at the next argument: in "-v false" it becomes true, and "false"
      // ends the options.
      if (Error err = f.set(has_value ? value : "true")) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + err.message());
      }
    } else {
      // The value may be the next argument, even an empty one.
      if (!has_value && i + 1 < all.size()) {
        has_value = true;
        // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
        value = all[++i];
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      if (Error err = f.set(value)) {
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err.message());
      }
    }
    actual_[name] = true;
  }
  // Reached on success only; after an error Args() is unchanged, though options before the bad one
  // have already been set.
  args_.assign(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
  return Error();
}

}  // namespace qv::flag
