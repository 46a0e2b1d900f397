/*
 * Path text is tidied and compared without touching the disk: same_path splits both texts into
 * components and compares those lists.
 */
#include "core/paths.hpp"

#include <vector>

namespace kavesk {
namespace {

// Splits on '/', dropping empty and "." parts, so "a//./b/" gives {"a", "b"}; ".." stays as a
// component.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto next = text.find('/', pos);
    const auto part = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::string normalize_path(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string ta = a.string();
  const std::string tb = b.string();
  const bool rooted_a = !ta.empty() && ta.front() == '/';
  const bool rooted_b = !tb.empty() && tb.front() == '/';
  // The rooted check is needed because components drops the leading empty part: "/a" and "a" both
  // give {"a"}.
  return rooted_a == rooted_b && components(ta) == components(tb);
}

}  // namespace kavesk
