// Which navigations of a child view count as the player's own.

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace kavesk {
namespace {

TEST(NavigationByPlayer, OnlyALinkThePlayerActivated) {
  struct Case {
    NavigationKind kind;
    bool gesture;
    bool by_player;
  };
  for (const auto& c :
       {Case{NavigationKind::link_clicked, true, true}, Case{NavigationKind::link_clicked, false, false},
        // A script navigating within a click's gesture window.
        Case{NavigationKind::other, true, false}, Case{NavigationKind::other, false, false},
        Case{NavigationKind::form_submitted, true, false}, Case{NavigationKind::back_forward, true, false},
        Case{NavigationKind::reload, true, false}, Case{NavigationKind::form_resubmitted, true, false}}) {
    EXPECT_EQ(navigation_by_player(c.kind, c.gesture), c.by_player)
        << static_cast<int>(c.kind) << " gesture " << c.gesture;
  }
}

}  // namespace
}  // namespace kavesk
