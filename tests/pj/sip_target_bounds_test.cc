#include "pj/types/sip_target_bounds.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using pj::SipTargetBounds;

std::string digits(std::size_t n) { return std::string(n, '7'); }

// Labels of ten letters joined by dots: no long run, only length.
std::string dotted(std::size_t n) {
  std::string text;
  while (text.size() < n) text += text.size() % 11 == 10 ? '.' : 'a';
  return text;
}

TEST(SipTargetBounds, WhatTheEngineTakesQuicklyPasses) {
  helper::IdentityParams identity;
  identity.domain = "s0123456789.pbx.example";
  struct Case {
    std::string target;
    std::optional<std::string> why;
  } cases[] = {
      {"+4953112345678", std::nullopt},
      {"sip:alice.smith@pbx.example;transport=tls", std::nullopt},
      {"*" + digits(SipTargetBounds::kRun), std::nullopt},
      {"*" + digits(SipTargetBounds::kRun + 1), "65 letters or digits in a row (at most 64)"},
      {digits(20'000), "a user part of 20000 characters (at most 240)"},
      // Parameters are read in time in proportion to their length.
      {"sip:123;isub=" + digits(100) + "@pbx.example", std::nullopt},
      {"sip:" + dotted(SipTargetBounds::kUserPart) + "@pbx.example", std::nullopt},
      {"sip:" + dotted(SipTargetBounds::kUserPart + 1) + "@pbx.example",
       "a user part of 241 characters (at most 240)"},
      {"sip:1234@" + dotted(SipTargetBounds::kHost), std::nullopt},
      {"sip:1234@" + dotted(SipTargetBounds::kHost + 1), "a host of 201 characters (at most 200)"},
      {"sip:1234@" + std::string(20'000, 'h') + ".example", "a host of 20008 characters (at most 200)"},
      {"sip:1234@" + std::string(65, 'h') + ".example", "65 letters or digits in a row (at most 64)"},
      // Without a host the engine reads the whole URI ahead, parameters too.
      {"tel:+" + dotted(SipTargetBounds::kUserPart - 5), "a user part of 250 characters (at most 240)"},
  };
  for (const auto& c : cases) {
    pj::NamedUri target(c.target, &identity);
    EXPECT_EQ(pj::sipTargetBeyondBounds(target), c.why) << c.target.substr(0, 80);
  }
  pj::NamedUri generic;
  generic.genericUri = pj::GenericUri::parse("urn:" + std::string(300, 'x'));
  ASSERT_TRUE(generic.genericUri);
  EXPECT_EQ(pj::sipTargetBeyondBounds(generic), "a URI of 304 characters (at most 240)");
}

// The check costs time in proportion to the target: a megabyte of digits is
// refused in far less than the engine took for 20,000 of them (18 s).
TEST(SipTargetBounds, AMegabyteTargetIsJudgedAtOnce) {
  helper::IdentityParams identity;
  identity.domain = "pbx.example";
  const auto started = std::chrono::steady_clock::now();
  pj::NamedUri target(digits(1'000'000), &identity);
  EXPECT_TRUE(pj::sipTargetBeyondBounds(target));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
