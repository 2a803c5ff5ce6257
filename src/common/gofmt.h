// Text forms that the monitor's messages share with their Go-born formats:
// %q quoting, compact durations, slash paths and joins.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Go's %q: a double-quoted string with Go escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// Go's time.Duration text: "0s", "300ms", "1.5s", "2m0s", "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's path.Clean and path.Join (slash paths, lexical only).
std::string CleanPath(std::string_view p);
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string JoinPath(const std::vector<std::string>& parts);

// strings.Join.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// strings.Split (an empty text gives one empty element, as in Go).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// strings.SplitN with n > 0.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// strings.Fields: split around runs of ASCII white space.
std::vector<std::string> Fields(std::string_view s);
std::string_view TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// strings.ToLower for ASCII text (URL schemes, host names).
std::string LowerASCII(std::string_view s);

}  // namespace qv
