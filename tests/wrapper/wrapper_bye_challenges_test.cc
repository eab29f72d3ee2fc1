// Which challenges to a BYE are a call's second, alone: belle-sip matches an
// answer by branch and method, so a second challenge is told by the branch
// of the BYE it answers, never by the Call-ID the answer names.
#include <gtest/gtest.h>

#include <string>

#include "inbound/bye_challenges.h"

namespace {

std::string bye(const std::string& callId, const std::string& branch, int cseq) {
  return "BYE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=" + branch +
         ";rport\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " BYE\r\nContent-Length: 0\r\n\r\n";
}

std::string challenge(const std::string& callId, const std::string& branch, int cseq) {
  return "SIP/2.0 407 Proxy Authentication Required\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=" + branch +
         ";rport\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
         " BYE\r\nProxy-Authenticate: Digest realm=\"pbx\", nonce=\"n\"\r\n";
}

// A BYE in the dialog of the far end's tag `toTag`.
std::string byeInDialog(const std::string& callId, const std::string& toTag, const std::string& branch) {
  std::string text = bye(callId, branch, 1);
  return text.insert(text.find("Call-ID:"), "To: <sip:bob@127.0.0.1>;tag=" + toTag + "\r\n");
}

// Whether the challenge is refused.
bool refused(const std::string& answer) { return pjw::byeChallengeRefusal(answer).has_value(); }

TEST(ByeChallengesTest, TheSecondChallengeOfACallIsToldByItsBranch) {
  const struct {
    const char* name;
    int cseqOfTheSecond;  // as the challenger writes it
    int byesBetween;      // BYEs of another call sent between the second BYE and its challenge
    bool secondSent;      // the BYE with credentials was sent (else: an answer to no BYE)
    bool second;
    // Challenges to an old, answered BYE between, each with a Call-ID of its own.
    int forgedBetween = 0;
  } rows[] = {
      {"as written", 2, 0, true, true},
      {"with the first BYE's CSeq number", 1, 0, true, true},
      {"after 300 BYEs of another call", 2, 300, true, true},
      {"to a BYE never sent, after 300 others", 2, 300, false, true},
      {"after 256 challenges with made-up Call-IDs to an old BYE", 2, 0, true, true, 256},
  };

  int call = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string callId = "call-" + std::to_string(++call);
    pjw::noteSentRequest(bye(callId, callId + "-b1", 1));
    EXPECT_FALSE(refused(challenge(callId, callId + "-b1", 1))) << "the first";
    EXPECT_FALSE(refused(challenge(callId, callId + "-b1", 1))) << "the first, again";
    if (row.secondSent) pjw::noteSentRequest(bye(callId, callId + "-b2", 2));
    // Before its challenge comes, the BYEs of another call's forked answers.
    for (int k = 0; k < row.byesBetween; ++k) {
      pjw::noteSentRequest(bye(callId + "-other", callId + "-o" + std::to_string(k), k + 1));
    }
    if (row.forgedBetween > 0) {
      // Another call's BYE, answered, then challenged again and again.
      pjw::noteSentRequest(bye(callId + "-old", callId + "-old-b1", 1));
      EXPECT_FALSE(refused("SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=" + callId +
                           "-old-b1\r\nCall-ID: " + callId + "-old\r\nCSeq: 1 BYE\r\n"));
    }
    for (int k = 0; k < row.forgedBetween; ++k) {
      refused(challenge("forged-" + std::to_string(k), callId + "-old-b1", 1));
    }
    EXPECT_EQ(refused(challenge(callId, callId + "-b2", row.cseqOfTheSecond)), row.second);
  }
  // A challenge to a BYE the phone never sent matches no request of the
  // stack's: it is refused, and notes nothing (a call's first challenge is
  // still answered).
  EXPECT_TRUE(refused(challenge("stray", "stray-b1", 1)));
  EXPECT_TRUE(refused(challenge("stray", "stray-b2", 2)));
  pjw::noteSentRequest(bye("stray", "stray-b3", 3));
  EXPECT_FALSE(refused(challenge("stray", "stray-b3", 3)));
}

// Forked answers to one INVITE make dialogs of one Call-ID, each ended by a
// BYE of its own: the first challenge in one dialog is answered whatever
// another dialog's BYE got.
TEST(ByeChallengesTest, TheDialogsOfForkedAnswersAreToldApart) {
  pjw::noteSentRequest(byeInDialog("forked", "device-1", "forked-1a"));
  EXPECT_FALSE(refused(challenge("forked", "forked-1a", 1))) << "the first dialog's first";
  pjw::noteSentRequest(byeInDialog("forked", "device-2", "forked-2a"));
  EXPECT_FALSE(refused(challenge("forked", "forked-2a", 1))) << "the second dialog's first";
  pjw::noteSentRequest(byeInDialog("forked", "device-1", "forked-1b"));
  EXPECT_TRUE(refused(challenge("forked", "forked-1b", 2))) << "the first dialog's second";
}

}  // namespace
