// Which challenges to a BYE are a call's second, alone: belle-sip matches an
// answer by branch and method, so a second challenge is told by the branch
// of the BYE it answers.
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

TEST(ByeChallengesTest, TheSecondChallengeOfACallIsToldByItsBranch) {
  const struct {
    const char* name;
    int cseqOfTheSecond;  // as the challenger writes it
    int byesBetween;      // BYEs of another call sent between the second BYE and its challenge
    bool secondSent;      // the BYE with credentials was sent (else: an answer to no BYE)
    bool second;
  } rows[] = {
      {"as written", 2, 0, true, true},
      {"with the first BYE's CSeq number", 1, 0, true, true},
      {"after 300 BYEs of another call", 2, 300, true, true},
      {"to a BYE never sent, after 300 others", 2, 300, false, true},
  };
  int call = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string callId = "call-" + std::to_string(++call);
    pjw::noteSentRequest(bye(callId, callId + "-b1", 1));
    EXPECT_FALSE(pjw::isSecondByeChallenge(challenge(callId, callId + "-b1", 1))) << "the first";
    EXPECT_FALSE(pjw::isSecondByeChallenge(challenge(callId, callId + "-b1", 1))) << "the first, again";
    if (row.secondSent) pjw::noteSentRequest(bye(callId, callId + "-b2", 2));
    // Before its challenge comes, the BYEs of another call's forked answers.
    for (int k = 0; k < row.byesBetween; ++k) {
      pjw::noteSentRequest(bye(callId + "-other", callId + "-o" + std::to_string(k), k + 1));
    }
    EXPECT_EQ(pjw::isSecondByeChallenge(challenge(callId, callId + "-b2", row.cseqOfTheSecond)), row.second);
  }
  // A challenge to a BYE the phone never sent notes nothing.
  EXPECT_FALSE(pjw::isSecondByeChallenge(challenge("stray", "stray-b1", 1)));
  EXPECT_FALSE(pjw::isSecondByeChallenge(challenge("stray", "stray-b2", 2)));
}

}  // namespace
