// The session guard on a real vault whose clock and the slot's clock are one ManualClock.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "core/codec/text.hpp"
#include "desktop/session.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_desktop {
namespace {

using namespace std::chrono_literals;
using vault_core::test::must;

constexpr vault_core::crypto::KdfParams kSmall{8, 1, 1};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    must(vault_core::Vault::create(dir_.path(), vault_core::codec::bytes_of("password1"), kSmall, clock_));
    open();
  }
  void open() {
    auto vault = must(vault_core::Vault::open(dir_.path(), vault_core::codec::bytes_of("password1"), clock_));
    auto h = must_lock();
    h.session() = VaultSession::create(std::move(vault), dir_.path().string(), clock_);
  }
  SessionSlot::Holding must_lock() {
    auto h = slot_.lock();
    if (!h.ok()) throw std::runtime_error(h.error());
    return std::move(h).value();
  }
  // The guard's text, or "" when it passed.
  std::string guard(Activity activity = Activity::Renew) {
    auto h = must_lock();
    auto s = ensure_active(h, activity);
    return s.ok() ? "" : s.error();
  }
  bool held() { return must_lock().session().has_value(); }

  vault_core::testing::TempDir dir_;
  vault_core::ManualClock clock_;
  SessionSlot slot_{clock_};
};

TEST_F(SessionTest, IdleBoundaryIsThreeHundredSecondsOnTheSessionClock) {
  clock_.advance(299'999ms);
  EXPECT_EQ(guard(), "");
  // The pass restarted the session's clock, so 299.999 s more still passes...
  clock_.advance(1ms);
  EXPECT_EQ(guard(), "");
  EXPECT_TRUE(held());
}

TEST_F(SessionTest, ExactlyThreeHundredSecondsLocksAndTheNextCallFindsItLocked) {
  clock_.advance(300s);
  EXPECT_EQ(guard(), kAutoLocked);
  EXPECT_FALSE(held());
  EXPECT_EQ(guard(), kVaultLocked);
}

TEST_F(SessionTest, AFailedVaultCheckLocksAFreshSession) {
  // The guard renews only the session's clock; the vault's own runs on from its opening.
  clock_.advance(200s);
  EXPECT_EQ(guard(), "");
  clock_.advance(100s);
  EXPECT_EQ(guard(), "");  // the vault's own check: exactly 300 s still passes
  clock_.advance(1ms);
  EXPECT_EQ(guard(), kAutoLocked);
  EXPECT_FALSE(held());
}

TEST_F(SessionTest, BackgroundCallsPassWithoutRenewing) {
  clock_.advance(200s);
  EXPECT_EQ(guard(Activity::Keep), "");
  clock_.advance(100s);
  EXPECT_EQ(guard(Activity::Keep), kAutoLocked);
}

TEST_F(SessionTest, EmptySlotIsLockedAndStaysEmpty) {
  must_lock().session().reset();
  EXPECT_EQ(guard(), kVaultLocked);
  clock_.advance(1000s);
  EXPECT_EQ(guard(), kVaultLocked);
}

TEST_F(SessionTest, AHolderThatUnwindsPoisonsTheSlotForGood) {
  try {
    auto h = must_lock();
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto h = slot_.lock();
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), "poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace vault_desktop
