// The credential store on Linux: the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret. Each target name is one item, found by a single attribute holding the name.

#include <glib.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.kavesk.Launcher.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHandle = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValueHandle = std::unique_ptr<SecretValue, ValueDeleter>;

// Collects the GError a libsecret call may set, and frees it.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  ErrorHandle take() { return ErrorHandle(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

std::string error_text(const ErrorHandle& error, std::string_view fallback) {
  return error && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

}  // namespace

// The binary calls keep the stored bytes exactly as written, so the reader sees what is really
// there and decides itself whether it is a usable record.
Result<std::optional<std::string>> PosixPlatform::read_credential(std::string_view target) {
  const std::string name(target);
  ErrorSlot error;
  ValueHandle value(secret_password_lookup_binary_sync(credential_schema(), nullptr, error.out(), "target",
                                                       name.c_str(), nullptr));
  if (auto failure = error.take()) return fail(error_text(failure, "the credential store could not be read"));
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

Status PosixPlatform::write_credential(std::string_view target, std::string_view secret) {
  const std::string name(target);
  ValueHandle value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  ErrorSlot error;
  const gboolean stored =
      secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(),
                                        value.get(), nullptr, error.out(), "target", name.c_str(), nullptr);
  if (auto failure = error.take(); failure || !stored) {
    return fail(error_text(failure, "the credential store refused the entry"));
  }
  return {};
}

Status PosixPlatform::delete_credential(std::string_view target) {
  const std::string name(target);
  ErrorSlot error;
  secret_password_clear_sync(credential_schema(), nullptr, error.out(), "target", name.c_str(), nullptr);
  if (auto failure = error.take())
    return fail(error_text(failure, "the credential store could not remove the entry"));
  return {};
}

}  // namespace kavesk::platform
