#pragma once
// Reading records from JSON. Every record the launcher reads (page arguments, account replies,
// manifests, stored records) follows the same rules:
//  - members are read by name; unknown keys are ignored;
//  - a key given twice fails (detected by parse_strict, since the parsed value keeps only one);
//  - a required member that is missing fails; an optional one may be absent or null;
//  - a number must be a whole number that fits the field's width;
//  - a record may also be a JSON array of its fields in declaration order, every field present.
// Failure texts follow the wording the page has always shown ("missing field `x`", ...).

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kavesk::json {

using Json = nlohmann::json;

// Parses one JSON text. A key given twice in any object fails with "duplicate field `key`".
Result<Json> parse_strict(std::string_view text);

// How a value is named in a failure: string "x", boolean `true`, integer `5`, map, ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

template <class T>
Result<T> read(const Json& value);

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
concept Record = requires(const Json& v) {
  { T::read(v) } -> std::same_as<Result<T>>;
};
}  // namespace detail

template <class T>
Result<T> read(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const auto out_of_range = [&] {
      return fail("invalid value: " + describe(value) + ", expected " +
                  std::string(detail::integer_name<T>()));
    };
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return out_of_range();
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return out_of_range();
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return out_of_range();
      }
      return static_cast<T>(v);
    }
    return fail(invalid_type(value, detail::integer_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    return value.get<T>();
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto v = read<typename T::value_type>(item);
      if (!v) return fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } else {
    static_assert(detail::Record<T>, "a record type provides static Result<T> read(const Json&)");
    return T::read(value);
  }
}

// Reads the members of one record. Construct it with the record's name and its field names in
// declaration order, then call required()/optional() once per field in that order.
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record, std::vector<std::string_view> fields);

  template <class T>
  RecordReader& required(std::string_view field, T& out) {
    if (!ok()) return *this;
    const Json* member = find(field);
    if (member == nullptr) return failed("missing field `" + std::string(field) + "`");
    auto v = read<T>(*member);
    if (!v) return failed(v.error());
    out = std::move(*v);
    return *this;
  }

  template <class T>
  RecordReader& optional(std::string_view field, std::optional<T>& out) {
    if (!ok()) return *this;
    const Json* member = find(field);
    if (member == nullptr || member->is_null()) {
      out.reset();
      return *this;
    }
    auto v = read<T>(*member);
    if (!v) return failed(v.error());
    out = std::move(*v);
    return *this;
  }

  bool ok() const { return !error_; }

  // The first failure, or the record built by the caller.
  template <class T>
  Result<T> finish(T record) const {
    if (error_) return fail(*error_);
    return record;
  }

 private:
  const Json* find(std::string_view field) const;
  RecordReader& failed(std::string text);

  const Json& value_;
  std::vector<std::string_view> fields_;
  std::optional<std::string> error_;
};

// Serialises with the byte-wise sorted keys nlohmann's default object gives, compact.
std::string dump_compact(const Json& value);

}  // namespace kavesk::json
