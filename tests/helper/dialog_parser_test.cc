/*
 * Checks how a dialog-info document becomes a Dialog. Each XML text goes through the real XML
 * reader into a map, and parseDialog reads that map, so the tests cover the shapes the reader
 * produces as well. Results come in three kinds: a filled dialog, an empty one when there is
 * nothing to read, and none when the document is refused.
 */
#include "helper/dialog_parser.h"

#include <gtest/gtest.h>

#include "morvane/xml2map.h"

namespace {

using Opt = std::optional<std::string>;

// parseDialog gives an empty dialog for a null document, so without the check on doc a typo in a
// test's XML could pass for a document with no dialog in it.
std::optional<helper::Dialog> parseXml(const std::string& xml) {
  auto doc = morvane::Xml2Map(xml).transform();
  EXPECT_TRUE(doc) << xml;
  return helper::parseDialog(doc ? &*doc : nullptr);
}

// Compares parties as text, so that a missing one stays distinct from an empty one.
Opt text(const std::optional<pj::NamedUri>& uri) { return uri ? Opt(uri->toString()) : std::nullopt; }

TEST(ParseDialog, ConfirmedDialogWithParties) {
  auto d = parseXml(R"(<?xml version="1.0"?>
<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state="full" entity="sip:12@pbx">
  <dialog id="a" call-id="c1" local-tag="lt" remote-tag="rt" direction="recipient">
    <state>confirmed</state>
    <local><identity display="Bob">sip:12@pbx</identity><target uri="sip:12@10.0.0.1"/></local>
    <remote><target uri="sip:34@pbx"/></remote>
  </dialog>
</dialog-info>)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, "confirmed");
  EXPECT_EQ(d->direction, "recipient");
  EXPECT_EQ(d->callId, "c1");
  EXPECT_EQ(d->localTag, "lt");
  EXPECT_EQ(d->remoteTag, "rt");
  EXPECT_EQ(text(d->local), "\"Bob\" <sip:12@pbx>");
  // The remote party has no identity, so its target is used.
  EXPECT_EQ(text(d->remote), "sip:34@pbx");
}

// The rows hold the edges between the three kinds of result. A missing state gives a dialog
// without parties, while a state with an attribute, or a second dialog, refuses the document. An
// identity that is no URI falls back to the target, but one with broken percent-encoding refuses
// everything.
TEST(ParseDialog, Table) {
  struct Case {
    const char* name;
    const char* xml;
    bool some;
    Opt state;
    Opt local;
    Opt remote;
  } cases[] = {
      {"display name from the identity text wins",
       R"(<dialog-info><dialog><state>early</state><local><identity display="X">"Y" &lt;sip:1@p&gt;</identity></local></dialog></dialog-info>)",
       true, "early", "\"Y\" <sip:1@p>", std::nullopt},
      {"identity as plain text", R"(<dialog><state>trying</state><remote><identity>sip:5@p</identity></remote></dialog>)",
       true, "trying", std::nullopt, "sip:5@p"},
      {"no state: parties are not read",
       R"(<dialog-info><dialog direction="initiator"><remote><identity>sip:5@p</identity></remote></dialog></dialog-info>)",
       true, std::nullopt, std::nullopt, std::nullopt},
      {"state with attribute", R"(<dialog-info><dialog><state event="rejected">terminated</state></dialog></dialog-info>)",
       false, std::nullopt, std::nullopt, std::nullopt},
      {"two dialogs", R"(<dialog-info><dialog><state>early</state></dialog><dialog><state>early</state></dialog></dialog-info>)",
       false, std::nullopt, std::nullopt, std::nullopt},
      {"no dialog", R"(<dialog-info version="1"/>)", true, std::nullopt, std::nullopt, std::nullopt},
      {"identity map without text", R"(<dialog><state>early</state><local><identity display="X"/></local></dialog>)",
       false, std::nullopt, std::nullopt, std::nullopt},
      {"unparsable identity falls back to the target",
       R"(<dialog><state>early</state><local><identity>no uri</identity><target uri="sip:t@p"/></local></dialog>)",
       true, "early", "sip:t@p", std::nullopt},
      {"malformed percent-encoding", R"(<dialog><state>early</state><local><identity>sip:%zz@p</identity></local></dialog>)",
       false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parseXml(c.xml);
    // Stops the test at the first row that differs, so d is not read below when a dialog was
    // expected and none came.
    ASSERT_EQ(d.has_value(), c.some) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->state, c.state) << c.name;
    EXPECT_EQ(text(d->local), c.local) << c.name;
    EXPECT_EQ(text(d->remote), c.remote) << c.name;
  }
}

TEST(ParseDialog, NoDocument) {
  auto d = helper::parseDialog(nullptr);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->state);
  EXPECT_FALSE(d->local);
  Json text = "just text";
  // No document is an empty dialog, but a document that is only a string is refused.
  EXPECT_FALSE(helper::parseDialog(&text));
}

}  // namespace
