#pragma once
// The program's ringing screen worked from the keyboard, seen through a
// screen reader (screen_reader.h).
#include <gtest/gtest.h>

#include "command_output.h"
#include "screen_reader.h"

// Return, pressed with the ringing screen in front, answers: the call's
// hang-up shows within 20 s. The call is then ended from the screen, hung
// up (declined when Return did not answer), so that its caller ends.
inline void expectReturnAnswersThenEnd(const ScreenReader& reader) {
  commandOutput("timeout 10 xdotool key --clearmodifiers Return 2>/dev/null");
  const bool answered = showingWithId(reader.readWhenShowing("callactions.hangup"), "callactions.hangup") != nullptr;
  EXPECT_TRUE(answered) << "Return did not answer";
  if (answered) {
    EXPECT_EQ(reader.actOutput("callactions.hangup"), "done\n");
  } else {
    (void)reader.act("callactions.decline");
  }
}
