#include "app/context_thread.hpp"

#include <pthread.h>

#include <memory>

namespace kavesk {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> work) {
  struct Attr {
    pthread_attr_t value;
    Attr() { pthread_attr_init(&value); }
    ~Attr() { pthread_attr_destroy(&value); }
  } attr;
  if (pthread_attr_setstacksize(&attr.value, stack_bytes) != 0) return fail("bad stack size");
  auto body = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread;
  const auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr.value, run, body.get()) != 0) return fail("thread not started");
  pthread_setname_np(thread, name.substr(0, 15).c_str());  // the kernel keeps 15 characters
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kavesk
