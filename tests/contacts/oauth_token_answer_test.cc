// The expiry read from a token endpoint's answer: "expires_in" whole
// seconds, as a number or a text of one; anything else, among it a number
// whose expiry in milliseconds would not fit, leaves the expiry out.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "contacts/oauth_client.h"
#include "logging/logger.h"

namespace {

using contacts::OAuthCredentials;

TEST(OAuthTokenAnswer, ExpiresInIsAWholeNumberOfSecondsThatFits) {
  const rt::TimePoint sent{std::chrono::milliseconds(1'700'000'000'000)};
  const std::int64_t sentMs = 1'700'000'000'000;
  struct Case {
    const char* expiresIn;  // JSON, or null for none
    std::optional<std::int64_t> expiration;
    bool logged;
  } cases[] = {
      {"3600", sentMs + 3'600'000 - 10'000, false},
      {R"("3600")", sentMs + 3'600'000 - 10'000, false},
      {"0", sentMs - 10'000, false},
      {nullptr, std::nullopt, false},
      {"null", std::nullopt, false},
      {R"("3600 s")", std::nullopt, true},
      {"3600.5", std::nullopt, true},
      {"9223372036854775807", std::nullopt, true},   // the expiry in ms would wrap
      {"18446744073709551615", std::nullopt, true},  // read as int64: -1
      {R"("99999999999999999999")", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresIn ? c.expiresIn : "absent");
    Json answer{{"access_token", "at"}};
    if (c.expiresIn) answer["expires_in"] = Json::parse(c.expiresIn);
    std::vector<std::string> lines;
    logging::setWorkerRecordSink([&lines](const logging::LogRecord& r) { lines.push_back(r.message); });
    const OAuthCredentials credentials = OAuthCredentials::fromTokenAnswer(answer, sent, "https://login.example/token", {});
    logging::setWorkerRecordSink({});
    EXPECT_EQ(credentials.expiration, c.expiration);
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
  }
}

}  // namespace
