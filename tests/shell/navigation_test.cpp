// Which navigations of a child view count as the player's own.

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace kavesk {
namespace {

TEST(NavigationByPlayer, OnlyALinkThePlayersPointerPressed) {
  struct Case {
    NavigationKind kind;
    bool gesture;
    unsigned button;
    bool by_player;
  };
  for (const auto& c :
       {Case{NavigationKind::link_clicked, true, 1, true},
        // The middle button opens a link as well.
        Case{NavigationKind::link_clicked, true, 2, true},
        Case{NavigationKind::link_clicked, false, 1, false},
        // A script's click on a link during or just after a click of the player's
        // elsewhere: a clicked link with the click's gesture, but no button pressed it.
        Case{NavigationKind::link_clicked, true, 0, false},
        // A script navigating within a click's gesture window.
        Case{NavigationKind::other, true, 1, false}, Case{NavigationKind::other, true, 0, false},
        Case{NavigationKind::other, false, 0, false}, Case{NavigationKind::form_submitted, true, 1, false},
        Case{NavigationKind::back_forward, true, 1, false}, Case{NavigationKind::reload, true, 1, false},
        Case{NavigationKind::form_resubmitted, true, 1, false}}) {
    EXPECT_EQ(navigation_by_player(c.kind, c.gesture, c.button), c.by_player)
        << static_cast<int>(c.kind) << " gesture " << c.gesture << " button " << c.button;
  }
}

}  // namespace
}  // namespace kavesk
