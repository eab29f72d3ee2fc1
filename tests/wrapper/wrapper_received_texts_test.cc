// The engine's own reading of texts and typing notices, alone: what a
// MESSAGE says as the gates wrote it, and the senders told typing, bounded
// in count and time (on a clock of the test's).
#include <gtest/gtest.h>

#include <string>

#include "received_texts.h"
#include "typing_senders.h"

namespace {

using namespace std::chrono_literals;
using pjw::ReceivedText;

// Left open after the root element's start tag; notice() adds the state and closes it.
const std::string kNotice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">";

// An empty refresh leaves the whole element out, which is how a row asks for a notice that names
// no time; "60" gives <refresh>60</refresh> behind the state.
std::string notice(const std::string& state, const std::string& refresh = "") {
  return kNotice + "<state>" + state + "</state>" + (refresh.empty() ? "" : "<refresh>" + refresh + "</refresh>") +
         "</isComposing>";
}

// The boundary XbX is fixed here and has to match the boundary parameter of the content type the
// rows pass along.
std::string parts(const std::string& firstType, const std::string& first, const std::string& secondType,
                  const std::string& second) {
  // The line break before each delimiter belongs to the delimiter, so the first part reads as
  // "first" with nothing behind it. The closing --XbX-- is what the row of unclosed parts lacks.
  return "--XbX\r\nContent-Type: " + firstType + "\r\n\r\n" + first + "\r\n--XbX\r\nContent-Type: " + secondType +
         "\r\n\r\n" + second + "\r\n--XbX--\r\n";
}

TEST(ReceivedTextsTest, AMessageIsReadAsLiblinphoneReadIt) {
  const std::string typing = "application/im-iscomposing+xml";
  const std::string mixed = "multipart/mixed;boundary=XbX";
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
    std::optional<ReceivedText::Kind> kind;  // none: left to the stack
    std::string body_read = "";
    // In seconds, as the notice asked: 2147483 is read unshortened, since the cut to a longest
    // time is made by TypingSenders.
    std::optional<long> refresh = std::nullopt;
  } rows[] = {
      {"text", "text/plain;charset=UTF-8", "hello", ReceivedText::Kind::text, "hello"},
      {"empty_text", "text/plain", "", ReceivedText::Kind::text, ""},
      {"text_with_a_nul", "text/plain", std::string("a\0b", 3), ReceivedText::Kind::text, std::string("a\0b", 3)},
      {"typing", typing, notice("active", "60"), ReceivedText::Kind::typing, "", 60},
      {"typing_for_weeks", typing, notice("active", "2147483"), ReceivedText::Kind::typing, "", 2147483},
      {"typing_without_refresh", typing, notice("active"), ReceivedText::Kind::typing},
      {"idle", typing, notice("idle"), ReceivedText::Kind::idle},
      {"text_first_in_parts", mixed, parts("text/plain", "first", typing, notice("active")), ReceivedText::Kind::text,
       "first"},
      {"typing_first_in_parts", mixed, parts(typing, notice("active", "30"), "text/plain", "after"),
       ReceivedText::Kind::typing, "", 30},
      {"unclosed_parts", mixed, "--XbX\r\nContent-Type: text/plain\r\n\r\nhello", std::nullopt},
      {"another_kind", "application/sdp", "v=0\r\n", std::nullopt},
      {"no_content_type", "", "hello", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = pjw::readReceivedText(row.contentType, row.body);
    // Ends the test on a mismatch, because the kind is dereferenced below; past this line an empty
    // reading is one the row expected.
    ASSERT_EQ(read.has_value(), row.kind.has_value());
    if (!read) continue;
    EXPECT_EQ(read->kind, *row.kind);
    EXPECT_EQ(read->body, row.body_read);
    // Presence is compared on its own, so a refresh missing on one side fails here and neither
    // empty optional is dereferenced.
    EXPECT_EQ(read->refresh.has_value(), row.refresh.has_value());
    if (read->refresh && row.refresh) {
      EXPECT_EQ(read->refresh->count(), *row.refresh);
    }
  }
}

TEST(TypingSendersTest, ASenderTypesAsLongAsAskedForAFewMinutesAtMost) {
  // Each call is handed its time, so minutes pass in the test without any waiting.
  const auto start = pjw::TypingSenders::Clock::time_point{};
  const struct {
    const char* name;
    std::optional<std::chrono::seconds> refresh;
    std::chrono::seconds typingFor;
  } rows[] = {
      {"as_asked", 60s, 60s},
      {"default", std::nullopt, pjw::kDefaultTypingRefresh},
      {"for_weeks_shortened", 2147483s, pjw::kLongestTypingRefresh},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pjw::TypingSenders typing;
    EXPECT_FALSE(typing.start("sip:carol@example.org", row.refresh, start));
    EXPECT_EQ(typing.nextExpiry(), start + row.typingFor);
    // The end is inclusive: a notice of 60 s still holds at 59 s and has run out at exactly 60 s.
    // Asking for the expired senders also removes them, hence the size of 0 afterwards.
    EXPECT_TRUE(typing.expired(start + row.typingFor - 1s).empty());
    EXPECT_EQ(typing.expired(start + row.typingFor), std::vector<std::string>{"sip:carol@example.org"});
    EXPECT_EQ(typing.size(), 0u);
  }
}

TEST(TypingSendersTest, PastTheBoundTheSenderTypingLongestIsTakenForStopped) {
  const auto start = pjw::TypingSenders::Clock::time_point{};
  pjw::TypingSenders typing;
  // Sender i starts at second i and runs out at 300 + i, so that starts and ends both have a clear
  // order.
  for (std::size_t i = 0; i < pjw::kMaxTypingSenders; ++i) {
    EXPECT_FALSE(typing.start("sip:sender-" + std::to_string(i) + "@example.org", 300s, start + 1s * i));
  }
  // The first refreshes its notice: it still started first.
  EXPECT_FALSE(typing.start("sip:sender-0@example.org", 300s, start + 299s));
  // The sender put out is returned. Sender 0's refreshed notice would run until 599 s, longer than
  // sender 2's 302 s, so the choice goes by who started first and not by whose notice ends first.
  EXPECT_EQ(typing.start("sip:one-more@example.org", 300s, start + 299s), "sip:sender-0@example.org");
  EXPECT_EQ(typing.size(), pjw::kMaxTypingSenders);
  // One that stops leaves room for another.
  typing.stop("sip:sender-1@example.org");
  // Sender 1's place is free, so the set is full again without anyone put out.
  EXPECT_FALSE(typing.start("sip:another@example.org", 300s, start + 299s));
  // The others' notices run out in the order they came.
  const auto ended = typing.expired(start + 302s);
  // Sender 0 was put out and sender 1 stopped, so neither is told again; sender 2 ends at exactly
  // 302 s and sender 3 only at 303 s.
  EXPECT_EQ(ended, (std::vector<std::string>{"sip:sender-2@example.org"}));
}

}  // namespace
