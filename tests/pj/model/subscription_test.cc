// Shared subscriptions: one SIP subscription per identifier, NOTIFYs in
// order, the end of a subscription, NOTIFY bodies.
#include <gtest/gtest.h>

#include "pj/subscription/subscription.h"
#include "worker_test_util.h"

using namespace pj;

namespace {

NamedUri bob() { return *NamedUri::parse1("<sip:bob@pbx.example>"); }

// Collects what a container sends. The sender keeps a pointer to this object, so it must stay in
// place and outlive the container; the tests declare it first for that reason.
struct Sent {
  std::vector<Json> messages;
  SubscriptionContainer::Sender sender() {
    return [this](Json m) { messages.push_back(std::move(m)); };
  }
};

Json notifyMessage(long long lastVersion, Json headers = Json::object()) {
  Json body = SubscriptionBody{"<x/>", std::nullopt, "application", "dialog-info+xml"}.toJson();
  Json m = {{"what", "notify"}, {"identifier", "bob@pbx.example#dialog"}, {"lastVersion", lastVersion},
            {"version", lastVersion}, {"originalBody", "<x/>"}, {"body", body}};
  // Passing nullptr leaves the key out altogether, which is different from the default, an empty
  // object. The order test below relies on both.
  if (!headers.is_null()) m["headers"] = headers;
  return m;
}

}  // namespace

TEST(Subscription, IdentifierJsonAndText) {
  Subscription sub("bob", bob(), "presence");
  EXPECT_EQ(sub.identifier(), "bob@pbx.example#presence");
  EXPECT_EQ(sub.priority, 10);
  auto back = Subscription::fromJson(sub.toJson());
  EXPECT_EQ(back->toJson(), sub.toJson());
  EXPECT_EQ(Subscription::fromJson(Json()), nullptr);
  // Only the uri is required. Type, priority and name get defaults, with the name taken from the
  // uri, while the object without a uri below raises.
  auto minimal = Subscription::fromJson({{"uri", bob().toJson()}});
  EXPECT_EQ(minimal->type, "dialog");
  EXPECT_EQ(minimal->priority, 10);
  EXPECT_EQ(minimal->name, bob().puiName());
  EXPECT_THROW(Subscription::fromJson({{"name", "x"}}), ConfigFormatError);
  EXPECT_EQ(sub.toString(), "sub<\"" + bob().uri->toLog() + "#presence\">");
}

TEST(SubscriptionContainer, OneSubscribeForTwoListenersUnsubscribeWhenTheLastLeaves) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Sent sent;
    SubscriptionContainer container(sent.sender());
    auto first = std::make_shared<Subscription>("a", bob(), "dialog");
    auto second = std::make_shared<Subscription>("b", bob(), "dialog");
    container.add(first);
    container.add(second);
    ASSERT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(sent.messages[0]["what"], "subscribe");
    EXPECT_EQ(sent.messages[0]["subscription"], first->toJson());
    container.onNotify(notifyMessage(4));
    EXPECT_EQ(container.lastVersion(), 4);
    container.remove(first);
    EXPECT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(first->container(), nullptr);
    container.remove(first);  // not known any more: ignored
    container.remove(second);
    ASSERT_EQ(sent.messages.size(), 2u);
    EXPECT_EQ(sent.messages[1]["what"], "unsubscribe");
    // The unsubscribe carries the listener that left last, not the one whose data went out with
    // the subscribe.
    EXPECT_EQ(sent.messages[1]["subscription"], second->toJson());
    // Back to -1, so that the low numbers of a new subscription are not taken for old ones after
    // the 4 seen here.
    EXPECT_EQ(container.lastVersion(), -1);
    // It may start over.
    container.add(first);
    EXPECT_EQ(sent.messages.size(), 3u);
  });
}

TEST(SubscriptionContainer, MembershipErrors) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Sent sent;
    SubscriptionContainer one(sent.sender());
    SubscriptionContainer other(sent.sender());
    auto sub = std::make_shared<Subscription>("a", bob(), "dialog");
    one.add(sub);
    // A subscription belongs to one container at a time. The refused add must leave it where it
    // was, which the size check at the end confirms.
    EXPECT_THROW(other.add(sub), std::logic_error);
    EXPECT_THROW(sub->removedFromContainer(&other), std::logic_error);
    EXPECT_EQ(one.subscriptions().size(), 1u);
  });
}

// Of the seven calls below, version 3 after 5 and the null message produce nothing. The other
// five, versions 5 and 6, the first end, version 1 and the second end, give five entries and five
// events.
TEST(SubscriptionContainer, NotifiesInOrderAndAgainAfterTheEnd) {
  ScopedWorker w("main");
  std::vector<std::string> heard;
  std::atomic<int> events{0};
  Sent sent;
  auto container = runOn(*w, [&] { return std::make_shared<SubscriptionContainer>(sent.sender()); });
  auto sub = std::make_shared<Subscription>("a", bob(), "dialog");
  sub->notifyCallback = [&](const HeaderMap& headers, const SubscriptionBody& body) {
    // Takes the first value of the header, or "-" when the header is absent, so the entries show
    // which headers each notification came with.
    const std::string* event = headers.get(hdr::event) ? &headers.get(hdr::event)->front() : nullptr;
    heard.push_back("notify " + body.content + " " + (event ? *event : "-"));
  };
  sub->terminatedCallback = [&](const std::string& cause, const std::optional<SipMessage>& message) {
    heard.push_back("end " + cause + (message ? " " + message->method : ""));
  };
  // In the JSON form of the headers, the key is the header's own JSON dumped to text and the value
  // is a list.
  Json headers = Json::object();
  headers[hdr::event.toJson().dump()] = {"dialog"};
  runOn(*w, [&] {
    // Events may arrive several in one list, so the items are counted and not the calls.
    sub->registerCallback({&events}, [&](const std::vector<SubscrEvent>& list) { events += int(list.size()); });
    container->add(sub);
    container->onNotify(notifyMessage(5, headers));
    container->onNotify(notifyMessage(3));   // older: dropped
    container->onNotify(notifyMessage(6, nullptr));  // keeps the headers of 5
    // No cause is given here, so the listener hears "unknown".
    container->onTerminated({{"what", "subscriptionState"}, {"identifier", "bob@pbx.example#dialog"}});
    // This one carries an empty header object, which counts as having no headers: its entry ends
    // in "-" and not in the "dialog" of version 5.
    container->onNotify(notifyMessage(1));   // after the end any number counts
    container->onTerminated({{"cause", "timeout"}, {"message", {{"method", "NOTIFY"}}}});
    container->onNotify(Json());
  });
  ASSERT_TRUE(waitUntil([&] { return events == 5; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"notify <x/> dialog", "notify <x/> dialog", "end unknown",
                                             "notify <x/> -", "end timeout NOTIFY"}));
  runOn(*w, [&] {
    // The end of a subscription resets the version but keeps the listeners, which is why version 1
    // still reached this one.
    EXPECT_EQ(container->subscriptions().size(), 1u);
    EXPECT_EQ(container->lastVersion(), -1);
    // Drops the container on the worker where it was made. The subscription outlives it, so its
    // pointer back must be cleared.
    container.reset();
    EXPECT_EQ(sub->container(), nullptr);
  });
}

TEST(SubscriptionBody, TypesAndXml) {
  auto headersWith = [](const char* contentType) {
    HeaderMap headers;
    if (contentType) headers.values(hdr::contentType).push_back(contentType);
    return headers;
  };
  const std::string dialog =
      R"(<?xml version="1.0"?><dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state="full" entity="sip:bob@pbx"><dialog id="a"><state>confirmed</state></dialog></dialog-info>)";
  auto xml = SubscriptionBody::createFrom(dialog, headersWith("application/dialog-info+xml"));
  EXPECT_EQ(xml.type, "application");
  EXPECT_EQ(xml.subtype, "dialog-info+xml");
  ASSERT_TRUE(xml.xml.has_value());
  // An element that holds only text is read as a plain string, reached through the names of its
  // parents.
  EXPECT_EQ((*xml.xml)["dialog-info"]["dialog"]["state"], "confirmed");
  EXPECT_EQ(SubscriptionBody::fromJson(xml.toJson()).toJson(), xml.toJson());

  auto plain = SubscriptionBody::createFrom("hello", headersWith("text/plain;charset=utf-8"));
  EXPECT_EQ(plain.type, "text");
  // The type is split at the slash only, so parameters such as the charset stay in the subtype.
  EXPECT_EQ(plain.subtype, "plain;charset=utf-8");
  EXPECT_FALSE(plain.xml.has_value());

  // An empty body is not parsed, even though its type says XML.
  auto empty = SubscriptionBody::createFrom("", headersWith("application/dialog-info+xml"));
  EXPECT_FALSE(empty.xml.has_value());
  // Without a content type the body is not parsed either; its looking like XML does not count.
  auto none = SubscriptionBody::createFrom("<a/>", headersWith(nullptr));
  EXPECT_FALSE(none.type.has_value());
  EXPECT_FALSE(none.xml.has_value());
  EXPECT_THROW(SubscriptionBody::fromJson({{"xml", nullptr}}), ConfigFormatError);
}

TEST(SubscriptionBody, CreatedOffTheWorker) {
  ScopedWorker w("pj");
  HeaderMap headers;
  headers.values(hdr::contentType).push_back("application/xml");
  // The headers are copied into the job, which runs on the worker, and awaitOn hands back the
  // finished body. The subtype "xml" is parsed just like the "+xml" one above, and the number in
  // the element stays the text "1".
  auto body = awaitOn(*w, [headers]() { return SubscriptionBody::createAsyncFrom("<a>1</a>", headers); });
  ASSERT_TRUE(body.xml.has_value());
  EXPECT_EQ((*body.xml)["a"], "1");
}
