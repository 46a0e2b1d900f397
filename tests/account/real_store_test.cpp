// The session in the desktop's real Secret Service. These cases run only under
// tests/tools/with-secret-service, which gives them a private keyring and runs each in its own
// process: what LoadAfterRestart reads was written by another process.

#include <gtest/gtest.h>

#include <cstdlib>

#include "account/session.hpp"
#include "app/app_state_setup.hpp"
#include "platform/posix/posix_platform.hpp"

namespace kavesk::account {
namespace {

const AuthSession STORED{"tok.en\"\\", "Иван", "refresh"};

class RealSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KAVESK_REAL_SECRET_SERVICE") == nullptr)
      GTEST_SKIP() << "run through tests/tools/with-secret-service";
  }
  platform::PosixPlatform platform_;
};

TEST_F(RealSecretService, Store) {
  // A first entry, then the real one: writing again replaces the item instead of adding one.
  ASSERT_TRUE(store_session(platform_, {"first", "first", std::nullopt}));
  ASSERT_TRUE(store_session(platform_, STORED));
  auto blob = platform_.read_credential(SESSION_CREDENTIAL_TARGET);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(*blob, session_stored_form(STORED));
}

TEST_F(RealSecretService, LoadAfterRestart) {
  // Start-up builds the state with the stored session in it.
  auto state = build_app_state(platform_);
  std::lock_guard lock(state->session_lock);
  EXPECT_EQ(state->session_value, STORED);
}

TEST_F(RealSecretService, Delete) {
  delete_stored_session(platform_);
  auto blob = platform_.read_credential(SESSION_CREDENTIAL_TARGET);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(*blob, std::nullopt);
  EXPECT_EQ(load_stored_session(platform_), std::nullopt);
  // Removing what is not there is not a failure.
  EXPECT_TRUE(platform_.delete_credential(SESSION_CREDENTIAL_TARGET));
}

}  // namespace
}  // namespace kavesk::account
