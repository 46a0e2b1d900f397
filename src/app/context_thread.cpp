/*
 * Runs one function on a new named pthread with the requested stack size, and joins it before
 * returning, so the caller blocks until the work ends.
 */
#include "app/context_thread.hpp"

#include <pthread.h>

#include <memory>

namespace kavesk {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                std::function<void()> work) {
  // Wrapping the attributes this way makes every return destroy them, the failed stack-size call
  // included.
  struct Attr {
    pthread_attr_t value;
    Attr() { pthread_attr_init(&value); }
    ~Attr() { pthread_attr_destroy(&value); }
  } attr;
  if (pthread_attr_setstacksize(&attr.value, stack_bytes) != 0) return fail("bad stack size");
  struct Body {
    std::string name;
    std::function<void()> work;
  };
  // The kernel keeps 15 characters of a thread's name.
  auto body = std::make_unique<Body>(Body{name.substr(0, 15), std::move(work)});
  const auto run = [](void* arg) -> void* {
    auto* b = static_cast<Body*>(arg);
    pthread_setname_np(pthread_self(), b->name.c_str());
    b->work();
    return nullptr;
  };
  pthread_t thread;
  // When the thread cannot be created, the work never runs and the unique_ptr frees the Body.
  if (pthread_create(&thread, &attr.value, run, body.get()) != 0) return fail("thread not started");
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kavesk
