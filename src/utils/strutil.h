// List and text helpers: pattern matching, sorting with de-duplication,
// membership.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace qv::utils {

// True when any expression matches anywhere in the text (unanchored); the first
// match ends the test. Null entries are skipped.
bool StringMatchAny(std::string_view text, const std::vector<std::shared_ptr<RE2>>& res);

// The key of an element; an error aborts the sort.
using SortKeyFunc = std::function<Result<std::string>(const std::string&)>;
// Called on a key collision with five texts that read as one line:
// "SortAndUniq detected duplicate entry -- replacing '", kept, "' with '", new, "'".
using DuplicateFunc =
    std::function<void(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view)>;

// The elements with one per key (the last one wins), ordered by key bytes.
// A key error returns an empty list and that error.
Result<std::vector<std::string>> SortAndUniq(const std::vector<std::string>& list, const SortKeyFunc& key,
                                             const DuplicateFunc& duplicate = nullptr);

// A DuplicateFunc that logs the five texts as one warning.
void WarnDuplicate(std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e);

// True when an element equals the text exactly.
bool InArray(std::string_view text, const std::vector<std::string>& list);

}  // namespace qv::utils
