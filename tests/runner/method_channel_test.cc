/*
 * Calls the method channel in both directions and checks the kind of each reply. Replies come
 * through the GLib main context, so a test has to iterate that context after its call or it would
 * never see an answer.
 */
#include "channel/method_channel.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>

#include "method_channel.h"

namespace {

// Runs the default main context until the reply arrived (at most 5 s).
std::optional<MethodReply> callRunner(MethodChannel& channel, const std::string& method, ChannelValue arg = {}) {
  std::optional<MethodReply> reply;
  bool returned = false;
  channel.invokeOnRunner(method, arg, [&](MethodReply r) {
    EXPECT_TRUE(returned) << "reply delivered inside the call";
    reply = std::move(r);
  });
  // Set only once invokeOnRunner is back, so a reply delivered from within the call finds it false
  // and fails the check.
  returned = true;
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!reply && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  // Empty when the time ran out, so callers assert it before reading the reply.
  return reply;
}

TEST(NativeChannel, RunnerAnswersLocaleSettingsAndNothingElse) {
  MethodChannel* channel = registerMethodChannel(nullptr);
  EXPECT_EQ(channel->name(), "de.tovrandel");

  auto locale = callRunner(*channel, "getLocaleSettings");
  ASSERT_TRUE(locale);
  ASSERT_EQ(locale->kind, MethodReply::Kind::success);
  auto* map = std::get_if<ChannelMap>(&locale->value);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->size(), 2u);
  EXPECT_TRUE(map->count("date_format") && map->count("time_format"));

  // An argument is passed along to show that it does not change the answer for unhandled methods.
  for (const char* method : {"closePip", "getIntent", "noSuchMethod"}) {
    auto reply = callRunner(*channel, method, std::string("x"));
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->kind, MethodReply::Kind::notImplemented) << method;
  }
}

TEST(NativeChannel, CallsWithoutAHandlerAreNotImplemented) {
  MethodChannel channel("test");
  std::optional<MethodReply> reply;
  channel.invokeOnApp("onClipboardChanged", {}, [&](MethodReply r) { reply = r; });
  while (!reply) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(reply->kind, MethodReply::Kind::notImplemented);
}

}  // namespace
