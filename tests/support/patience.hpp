#pragma once
// How long a test waits for what it expects before it calls it a hang: one rule for the whole suite.
// A wait that guards against a hang measures no speed (speeds live in the benchmarks), so it is
// generous; a machine busy with other builds makes the run slower, never red. The sanitizers make the
// code several times slower, and KAVESK_TEST_PATIENCE (a factor, e.g. 2.5) stretches every wait
// further on a machine that needs it; the window tests' scripts read the same variable. A wait that
// polls ends as soon as what it waits for holds, so a long bound costs a quiet machine nothing.
//
// Not for a wait during which something must NOT happen: that one is part of what the test asserts,
// and stays as the test sets it.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kavesk::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr double SANITIZED_SLOWDOWN = 3.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr double SANITIZED_SLOWDOWN = 3.0;
#else
inline constexpr double SANITIZED_SLOWDOWN = 1.0;
#endif
#else
inline constexpr double SANITIZED_SLOWDOWN = 1.0;
#endif

// The factor every hang guard is stretched by: the build's, times the machine's (KAVESK_TEST_PATIENCE;
// a value that is no number of at least 1 is ignored, so that no setting can make a wait shorter).
inline double patience_factor() {
  static const double factor = [] {
    double machine = 1.0;
    if (const char* text = std::getenv("KAVESK_TEST_PATIENCE")) {
      char* end = nullptr;
      const double asked = std::strtod(text, &end);
      if (end != text && *end == '\0' && std::isfinite(asked) && asked >= 1.0) machine = asked;
    }
    return SANITIZED_SLOWDOWN * machine;
  }();
  return factor;
}

// The guard for a wait whose work takes `quiet` at most on a quiet machine's plain build (itself with
// room to spare), stretched by the factor.
inline std::chrono::milliseconds patience(std::chrono::milliseconds quiet) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::ceil(static_cast<double>(quiet.count()) * patience_factor())));
}

// The guard for the suite's usual wait: a thread or process to start, a command to answer, a server
// to be asked. Minutes: a command that installs or moves a client of thousands of files is among them.
inline std::chrono::milliseconds patience() {
  return patience(std::chrono::minutes(2));
}

// How long, in whole seconds, a stand-in process lives when nothing ends it, for a test that waits
// for its end and asserts it: far longer than any hang guard of the suite, so that within a wait only
// what the test judges can end it; and still bounded, so that a test that dies before its teardown
// ends the stand-in leaves nothing running for good.
inline std::string outliving_every_wait() {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(patience(std::chrono::hours(1))).count());
}

}  // namespace kavesk::test
