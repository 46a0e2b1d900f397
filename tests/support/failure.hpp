#pragma once
// For tests that compare failure texts of operations that can be cancelled: a cancel reads as
// CANCELLED_TEXT, which no code of the launcher writes.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kavesk::test {

inline constexpr const char* CANCELLED_TEXT = "<cancelled>";

inline std::string failure_text(const Failure& failure) {
  return is_cancelled(failure) ? std::string(CANCELLED_TEXT) : std::get<std::string>(failure);
}

template <class T>
Result<T> as_result(Cancellable<T> result) {
  if (!result) return fail(failure_text(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace kavesk::test
