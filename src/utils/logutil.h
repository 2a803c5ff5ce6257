// Logging helpers: a writer that keeps a copy of what passes through it, and
// JSON object dumps for debug and trace logging.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/io.h"
#include "common/log.h"

namespace qv::utils {

// CachedWriter collects everything written to it and, when an inner writer is
// given, passes the same bytes on. Command runners use it to show output live
// while keeping the text for error messages. Safe for concurrent writers (a
// command's standard output and standard error may share one).
class CachedWriter : public Writer {
 public:
  CachedWriter() = default;
  // `w` is borrowed and must outlive this writer; nullptr only collects.
  explicit CachedWriter(Writer* w) : w_(w) {}

  // Appends to the copy, then writes to the inner writer. The inner writer's
  // error is returned with its count; a short count without an error gives
  // ErrShortWrite(). The copy holds all bytes in either case.
  WriteResult Write(std::string_view data) override;

  std::string Bytes() const;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string b_;
  Writer* w_ = nullptr;
};

// Masks the environment entries in a JSON value before it is logged: every
// string of the form NAME=value (a container's "Env", an installer's "-e"
// argument) as MaskEnvEntry masks it, and every object with a string "name"
// and a string "value" (a pod's environment) the same way. True when
// anything changed.
bool MaskEnvInJSON(nlohmann::json& j);

// TypeName<T>() is the type's name in the dumps' "%T" form: "string", "[]string",
// "map[string]string", "*T" for pointers, and for the project's own records the
// package and type ("container.SimpleContainerConfig").
template <typename T>
std::string TypeName();

namespace detail {

std::string DemangledName(const std::type_info& ti);
// Runs `make` and serialises its value; library exceptions become the error.
Result<std::string> MarshalJSON(const std::function<nlohmann::json()>& make);
void LogMarshalError(const std::string& type_name, const Error& err);
void LogInvalidArgument(const std::string& type_name);
std::string FormatHeader(std::string_view format, fmt::format_args args);
void WriteDump(log::Level level, std::string_view header, std::string_view body);

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <typename T>
struct IsNullable : std::false_type {};
template <typename T>
struct IsNullable<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <typename T, typename D>
struct IsNullable<std::unique_ptr<T, D>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

template <typename U>
constexpr bool IsStringLike = std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                              std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                              (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, const char>) ||
                              (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>);

// The JSON text of an object, "<nil>" for none (nullptr, null pointers, empty
// optionals and smart pointers).
template <typename T>
Result<std::string> EncodeObject(const T& obj) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return {"<nil>", {}};
  } else if constexpr (IsStringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (obj == nullptr) return {"<nil>", {}};
    }
    return MarshalJSON([&] { return nlohmann::json(std::string(std::string_view(obj))); });
  } else if constexpr (std::is_pointer_v<U>) {
    if (obj == nullptr) return {"<nil>", {}};
    return EncodeObject(*obj);
  } else if constexpr (IsNullable<U>::value) {
    if (!obj) return {"<nil>", {}};
    return EncodeObject(*obj);
  } else {
    return MarshalJSON([&] { return nlohmann::json(obj); });
  }
}

template <typename A>
std::string_view AsStringView(const A& a) {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<A>>) {
    return a == nullptr ? std::string_view() : std::string_view(a);
  } else {
    return std::string_view(a);
  }
}

}  // namespace detail

template <typename T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (detail::IsStringLike<U>) {
    return "string";
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (detail::IsNullable<U>::value) {
    return "*" + TypeName<typename detail::IsNullable<U>::Elem>();
  } else if constexpr (detail::IsVector<U>::value) {
    return "[]" + TypeName<typename detail::IsVector<U>::Elem>();
  } else if constexpr (detail::IsMap<U>::value) {
    return "map[" + TypeName<typename detail::IsMap<U>::Key>() + "]" + TypeName<typename detail::IsMap<U>::Value>();
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<U, uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>) {
    return "json";
  } else {
    return detail::DemangledName(typeid(U));
  }
}

// dumpObjectJS logs "|/_  (cont below)" at `level`, then writes
// ">> HEADER BODY\n" raw to the log's output, both masked by the shared
// anonymizer. BODY is the object as JSON: anything nlohmann::json can be built
// from (own records through their to_json), or a pointer, optional or smart
// pointer to one; none gives "<nil>". The header arguments are:
//   none                 -> "<type name> ="
//   one string           -> that string (any other type logs an error)
//   a format and values  -> fmt::format of them ("{}" placeholders)
// An object that cannot be encoded (e.g. invalid UTF-8) logs an error instead.
template <typename T, typename... A>
void dumpObjectJS(log::Level level, const T& obj, const A&... args) {
  if (!log::IsLevelEnabled(level)) return;
  auto body = detail::EncodeObject(obj);
  if (body.err) {
    detail::LogMarshalError(TypeName<T>(), body.err);
    return;
  }
  std::string header;
  if constexpr (sizeof...(A) == 0) {
    header = TypeName<T>() + " =";
  } else if constexpr (sizeof...(A) == 1) {
    using First = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<A...>>>;
    if constexpr (detail::IsStringLike<First>) {
      header = std::string(detail::AsStringView(args...));
    } else {
      detail::LogInvalidArgument(TypeName<First>());
      return;
    }
  } else {
    header = [](const auto& format, const auto&... values) {
      using F = std::remove_cvref_t<decltype(format)>;
      static_assert(detail::IsStringLike<F>, "the first of several header arguments is a format text");
      return detail::FormatHeader(detail::AsStringView(format), fmt::make_format_args(values...));
    }(args...);
  }
  detail::WriteDump(level, header, body.value);
}

// Dumps only when the log level is debug or trace.
template <typename T, typename... A>
void DebugDumpObjectJS(const T& obj, const A&... args) {
  dumpObjectJS(log::Level::Debug, obj, args...);
}

// Dumps only when the log level is trace.
template <typename T, typename... A>
void TraceDumpObjectJS(const T& obj, const A&... args) {
  dumpObjectJS(log::Level::Trace, obj, args...);
}

}  // namespace qv::utils
