/*
 * Checks the table of known SIP headers and the message type that files header values under its
 * entries. A message is read from two JSON shapes: the wrapper's, with an array of printed header
 * lines, and the one passed between workers, with an object keyed by the JSON text of a header
 * name. The tests build the first, turn it into the second with toJson and read that back. Values
 * are found again only under the exact spelling of the entry's name.
 */
#include "pj/types/sip_message.h"

#include <gtest/gtest.h>

#include <set>

using pj::HeaderName;
using pj::HeaderNameSearch;
using pj::SipMessage;
namespace hdr = pj::hdr;

namespace {

using Values = std::vector<std::string>;

Json header(const std::string& name, const std::string& printed) { return Json{{"name", name}, {"printed", printed}}; }

// Wraps headers in a minimal INVITE; keys in extra are added or replace those set here. ASSERT
// macros cannot be used in a function that returns a value, so a failed read is reported with
// EXPECT and an empty message goes back.
SipMessage fromWrapper(Json headers, Json extra = Json::object()) {
  Json map = {{"method", "INVITE"}, {"headers", std::move(headers)}};
  for (auto& [k, v] : extra.items()) map[k] = v;
  auto message = SipMessage::from(map);
  EXPECT_TRUE(message);
  return message ? *message : SipMessage{};
}

TEST(HeaderNameTable, HasTheKnownHeaders) {
  const auto& all = HeaderNameSearch::all();
  // The set drops repeated names, so the expected 97 counts distinct ones.
  std::set<std::string> names;
  int compact = 0;
  int multi = 0;
  for (const auto* entry : all) {
    names.insert(entry->mName);
    compact += entry->mCompactName ? 1 : 0;
    multi += entry->mMultiHdr ? 1 : 0;
  }
  EXPECT_EQ(names.size(), 97u);
  EXPECT_EQ(compact, 15);
  EXPECT_EQ(multi, 15 - 9 + 42);  // six compact headers are lists, plus 42 others
}

TEST(HeaderNameTable, LooksUpFullAndCompactNames) {
  HeaderNameSearch search;
  // Full and compact names are both found in any mix of cases, and the result is the table's own
  // spelling: v and VIA both give Via.
  struct Case {
    const char* name;
    const HeaderName* entry;
  } cases[] = {
      {"VIA", &hdr::via},           {"v", &hdr::via},     {"call-id", &hdr::callId}, {"I", &hdr::callId},
      {"www-authenticate", &hdr::wwwAuthenticate},        {"Server", &hdr::server},  {"o", &hdr::event},
      {"subscription-state", &hdr::subscriptionState},    {"l", &hdr::contentLength},
  };
  for (const auto& c : cases) EXPECT_EQ(search.from(c.name), *c.entry) << c.name;
  // A name outside the table gets an entry in small letters that counts as a list header, so its
  // values will be split at commas.
  auto unknown = search.from("X-Custom");
  EXPECT_EQ(unknown.mName, "x-custom");
  EXPECT_FALSE(unknown.mCompactName);
  EXPECT_TRUE(unknown.mMultiHdr);
  // A single unknown letter is no compact form.
  EXPECT_EQ(search.from("Z").mName, "z");
}

TEST(HeaderNameTable, EqualityAndJson) {
  EXPECT_TRUE(hdr::callId.equals("call-id"));
  EXPECT_TRUE(hdr::callId.equals("I"));
  EXPECT_FALSE(hdr::callId.equals(""));
  // The operator compares the spelling of the name exactly but ignores the compact form: Call-ID
  // without one still equals the table entry. equals is the lenient test, as it takes either form
  // in any case.
  EXPECT_FALSE(hdr::callId == HeaderName("call-id", std::nullopt, true));
  EXPECT_TRUE(hdr::callId == HeaderName("Call-ID", std::nullopt, true));
  EXPECT_FALSE(HeaderName::equalsIgnoreCase("x", std::nullopt));

  // The order of the keys matters here, because this very text serves as the key of a header in
  // the message's JSON.
  EXPECT_EQ(hdr::via.toJson().dump(), R"({"mName":"Via","mCompactName":"v","mMultiHdr":true})");
  EXPECT_EQ(hdr::server.toJson().dump(), R"({"mName":"Server","mCompactName":null,"mMultiHdr":false})");
  // Only mName is required; a missing mMultiHdr reads as true.
  auto back = HeaderName::fromJson(Json{{"mName", "X"}});
  EXPECT_EQ(back.mName, "X");
  EXPECT_TRUE(back.mMultiHdr);
  EXPECT_THROW(HeaderName::fromJson(Json{{"mName", 1}}), std::invalid_argument);
  EXPECT_THROW(HeaderName::fromJson(Json::array()), std::invalid_argument);
}

TEST(SipMessageFromWrapper, FilesHeaderValues) {
  // The value is what follows the first colon of the printed line, so Re: hello keeps its own
  // colon. List headers are split at commas outside quotes, and v adds to the values of VIA in
  // order of arrival. Date is no list and keeps its comma. Entries without a colon or without a
  // text name are skipped, which leaves six headers.
  auto m = fromWrapper(Json::array({
      header("VIA", "Via: SIP/2.0/TLS a;branch=x, SIP/2.0/TLS b"),
      header("v", "v: SIP/2.0/TLS c"),
      header("X-Custom", "X-Custom: a, b"),
      header("Contact", R"(Contact: "Doe, John" <sip:a@b>)"),
      header("Date", "Date: Mon, 01 Jan"),
      header("Subject", "Subject: Re: hello"),
      header("Broken", "no colon here"),
      Json{{"name", 5}, {"printed", "X: y"}},
      Json{{"printed", "X: y"}},
      header("Expires", "Expires:600"),
  }));
  EXPECT_EQ(*m.headers.get(hdr::via), (Values{"SIP/2.0/TLS a;branch=x", "SIP/2.0/TLS b", "SIP/2.0/TLS c"}));
  EXPECT_EQ(*m.headers.get(HeaderName("x-custom", std::nullopt, true)), (Values{"a", "b"}));
  EXPECT_EQ(*m.headers.get(hdr::contact), (Values{R"("Doe, John" <sip:a@b>)"}));
  EXPECT_EQ(*m.headers.get(hdr::date), (Values{"Mon, 01 Jan"}));
  EXPECT_EQ(*m.headers.get(hdr::subject), (Values{"Re: hello"}));
  EXPECT_EQ(*m.first(hdr::expires), "600");
  EXPECT_EQ(m.headers.get(HeaderName("broken", std::nullopt, true)), nullptr);
  EXPECT_EQ(m.headers.size(), 6u);
  // A lookup by another spelling misses.
  EXPECT_EQ(m.headers.get(HeaderName("via", std::nullopt, true)), nullptr);
}

TEST(SipMessageFromWrapper, StatusAndBody) {
  auto request = fromWrapper(Json::array());
  EXPECT_FALSE(request.status);
  EXPECT_EQ(request.body, "");
  // A message without a status writes code -1 and an empty reason, and reading -1 gives no status
  // again, so requests survive the way through JSON.
  EXPECT_EQ(request.toJson()["code"], -1);
  EXPECT_EQ(request.toJson()["reason"], "");

  auto response = fromWrapper(Json::array(), Json{{"code", 200}, {"reason", "OK"}, {"body", "x"}});
  ASSERT_TRUE(response.status);
  EXPECT_EQ(response.status->code, 200);
  EXPECT_EQ(response.status->text, "OK");
  EXPECT_EQ(response.body, "x");

  auto noReason = fromWrapper(Json::array(), Json{{"code", 180}, {"reason", nullptr}, {"body", nullptr}});
  EXPECT_FALSE(noReason.status->text);
  EXPECT_EQ(noReason.toJson()["reason"], "");
  EXPECT_FALSE(fromWrapper(Json::array(), Json{{"code", -1}}).status);
}

TEST(SipMessageFromWrapper, Rejections) {
  // A missing method gives no message, while a field of the wrong type or a code too large, such
  // as 2 to the power of 40, throws. Headers that are neither array nor object are ignored.
  EXPECT_FALSE(SipMessage::from(Json{{"code", 200}}));
  EXPECT_FALSE(SipMessage::from(Json()));
  EXPECT_THROW(SipMessage::from(Json{{"method", 1}}), std::invalid_argument);
  EXPECT_THROW(SipMessage::from(Json{{"method", "X"}, {"code", "200"}}), std::invalid_argument);
  EXPECT_THROW(SipMessage::from(Json{{"method", "X"}, {"code", 1LL << 40}}), std::invalid_argument);
  auto odd = SipMessage::from(Json{{"method", "X"}, {"headers", 5}});
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->headers.empty());
}

TEST(SipMessageBetweenWorkers, RoundTrip) {
  auto m = fromWrapper(Json::array({header("Via", "Via: a, b"), header("Server", "Server: PBX 1.2"),
                                    header("x-y", "x-y: 1")}),
                       Json{{"code", 486}, {"reason", "Busy Here"}, {"body", "b"}});
  Json json = m.toJson();
  // Comparing the dumped text also pins the order of keys and headers, which comparing parsed
  // values might not.
  EXPECT_EQ(json.dump(),
            R"({"code":486,"reason":"Busy Here","method":"INVITE","headers":{)"
            R"("{\"mName\":\"Via\",\"mCompactName\":\"v\",\"mMultiHdr\":true}":["a","b"],)"
            R"("{\"mName\":\"Server\",\"mCompactName\":null,\"mMultiHdr\":false}":["PBX 1.2"],)"
            R"("{\"mName\":\"x-y\",\"mCompactName\":null,\"mMultiHdr\":true}":["1"]},"body":"b"})");
  auto back = SipMessage::from(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), json);
  EXPECT_EQ(*back->headers.get(hdr::via), (Values{"a", "b"}));
  EXPECT_EQ(*back->first(hdr::server), "PBX 1.2");
  // Any JSON text of the header object is accepted as a key.
  auto spaced = SipMessage::from(Json{{"method", "X"}, {"headers", {{R"({ "mName" : "Server" })", {"a"}}}}});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced->first(hdr::server), "a");
  // The kind of exception is left open, since a key that is no JSON may fail in the JSON parser
  // itself.
  EXPECT_ANY_THROW(SipMessage::from(Json{{"method", "X"}, {"headers", {{"not json", {"a"}}}}}));
}

}  // namespace
