#pragma once
// The application context is built on a thread of its own with an 8 MiB stack, more than a Windows
// main thread has by default, and start-up waits for it.

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace kavesk {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Runs `work` on a new thread with the given stack size and waits for it to end. Fails only when
// the thread cannot be started.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> work);

}  // namespace kavesk
