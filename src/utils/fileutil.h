// File-system tests shared by the install steps and the container handlers:
// existence, file type, and whether required paths are mounted from the host.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors.h"

namespace qv::utils {

// File types as bit flags, so that one test can accept several.
enum class FileType : unsigned {
  Regular = 1u << 0,
  Directory = 1u << 1,
  Symlink = 1u << 2,
  Socket = 1u << 3,
  Pipe = 1u << 4,
  BlockDevice = 1u << 5,
  CharDevice = 1u << 6,
};

constexpr FileType operator|(FileType a, FileType b) {
  return static_cast<FileType>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool operator&(FileType a, FileType b) { return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0; }

// True unless the joined path's entry (a final symbolic link not followed) does
// not exist; other errors count as existing.
bool IsExist(const std::vector<std::string>& parts);
// True when the joined path is a regular file; a symbolic link answers false.
bool IsFileExist(const std::vector<std::string>& parts);

template <typename... P>
requires(sizeof...(P) > 0 &&
         (std::is_convertible_v<const P&, std::string_view> && ...)) bool IsExist(const P&... parts) {
  return IsExist(std::vector<std::string>{std::string(std::string_view(parts))...});
}

template <typename... P>
requires(sizeof...(P) > 0 &&
         (std::is_convertible_v<const P&, std::string_view> && ...)) bool IsFileExist(const P&... parts) {
  return IsFileExist(std::vector<std::string>{std::string(std::string_view(parts))...});
}

// Whether the path (links followed) is of one of the mask's types; a failed
// status read returns false and the error.
Result<bool> FileIsOfType(std::string_view path, FileType mask);

// No error when every path is a mount from outside the container's root file
// system (a device other than that of "/"); otherwise an error that lists the
// others in input order.
Error ValidateMounted(const std::vector<std::string>& paths);

}  // namespace qv::utils
