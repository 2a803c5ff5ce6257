// List and text helpers.
#include "utils/strutil.h"

#include <algorithm>
#include <map>

#include "common/log.h"

namespace qv::utils {

// Offers small searches over lists and a sort that keeps one element per key by way of an ordered
// map, with WarnDuplicate as a ready-made callback for its collisions.
bool StringMatchAny(std::string_view text, const std::vector<std::shared_ptr<RE2>>& res) {
  for (const auto& re : res) {
    if (re && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

Result<std::vector<std::string>> SortAndUniq(const std::vector<std::string>& list, const SortKeyFunc& key,
                                             const DuplicateFunc& duplicate) {
  // std::map orders by the keys' bytes, as the result must be.
  std::map<std::string, std::string> byKey;
  for (const auto& elem : list) {
    Result<std::string> k = key(elem);
    if (k.err) return {{}, k.err};
    auto it = byKey.find(k.value);
    if (it == byKey.end()) {
      byKey.emplace(std::move(k.value), elem);
      continue;
    }
    // The callback must run before the assignment, while it->second still holds the element to be
    // replaced.
    if (duplicate) duplicate("SortAndUniq detected duplicate entry -- replacing '", it->second, "' with '", elem, "'");
    // With the text before "=" as key, "b=1", "a=2", "b=3" come out as "a=2", "b=3".
    it->second = elem;
  }
  std::vector<std::string> out;
  out.reserve(byKey.size());
  for (auto& [k, v] : byKey) out.push_back(std::move(v));
  return {std::move(out), {}};
}

void WarnDuplicate(std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e) {
  log::Warnf("{}{}{}{}{}", a, b, c, d, e);
}

bool InArray(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace qv::utils
