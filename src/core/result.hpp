#pragma once
// Every operation gives back either its value or the text the player reads.

#include <expected>
#include <string>

namespace kavesk {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace kavesk
