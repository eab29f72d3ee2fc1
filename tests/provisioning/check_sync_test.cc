/*
 * Calls decideCheckSync with NOTIFY bodies and isAllowedCheckSyncUrl with addresses, all as plain
 * strings, so nothing is sent or fetched. Each row of the table gives a body and whether
 * credentials are stored, and the decision must match in action, reregister flag and address. The
 * address rule, on which a fetchUrl decision depends, is then tested alone, with and without a PBX
 * domain in the policy. The last test looks at the request built for an address that has passed.
 */
#include "provisioning/check_sync.h"

#include <gtest/gtest.h>

namespace {

using provisioning::CheckSyncAction;
using provisioning::CheckSyncPolicy;
using provisioning::decideCheckSync;

// The provisioning host comes first, then the optional domain of the registered PBX. The addresses
// in the tables are written for these two hosts, so a change here turns allowed rows into refused
// ones.
const CheckSyncPolicy kPolicy{"prov.example.net", std::string("s0123456789.pbx.example.net")};

// A reregister element counts only as a direct child of this root, so rows append it after
// checkSync(...) and not inside it.
std::string notice(const std::string& inner) { return "<notifySync>" + inner + "</notifySync>"; }
// The inner text goes in unescaped: a row whose address holds an ampersand must write it as &amp;
// itself.
std::string checkSync(const std::string& inner) { return "<checkSync>" + inner + "</checkSync>"; }

// The body and the credentials flag go in, the last three fields are expected. The url is empty in
// every row whose action is not fetchUrl. The name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct DecisionCase {
  const char* name;
  std::string body;
  bool credentials;
  CheckSyncAction action;
  bool reregister;
  std::string url;
};

class CheckSyncDecisionTest : public testing::TestWithParam<DecisionCase> {};

TEST_P(CheckSyncDecisionTest, FollowsTheTable) {
  const auto& c = GetParam();
  auto d = decideCheckSync(c.body, c.credentials, kPolicy);
  EXPECT_EQ(d.action, c.action);
  EXPECT_EQ(d.reregister, c.reregister);
  // Compared for every action, so an address that was refused or passed over for stored
  // credentials must not be left in the decision.
  EXPECT_EQ(d.url, c.url);
}

// The expected form after reading: the row urlOfProvisioningHost sends it with &amp; and a space
// on each side, and gets it back with a plain ampersand and no spaces.
const std::string kProvUrl = "https://prov.example.net/cfg?user=a&pw=b";
const std::string kPbxUrl = "https://s0123456789.pbx.example.net:8443/provisioning";

// The rows fix an order of precedence. An empty body asks for provisioning even without
// credentials. If dataAvailable is exactly "true" after trimming, stored credentials win, then the
// first url if it is allowed, else nothing is done; a reregister beside it is dropped in each of
// these cases. Only when dataAvailable is missing, false or given twice does reregister count:
// "false" with <reregister>1</reregister> gives the action nothing and reregister true.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckSyncDecisionTest,
    testing::Values(
        DecisionCase{"emptyBody", "", true, CheckSyncAction::provisionWithStoredCredentials, false, ""},
        DecisionCase{"emptyBodyNoCredentials", "", false, CheckSyncAction::provisionWithStoredCredentials, false,
                     ""},
        DecisionCase{"notXml", "this is no xml", true, CheckSyncAction::nothing, false, ""},
        DecisionCase{"dataWithCredentials", notice(checkSync("<dataAvailable>true</dataAvailable>")), true,
                     CheckSyncAction::provisionWithStoredCredentials, false, ""},
        DecisionCase{"dataTrimmed", notice(checkSync("<dataAvailable>\n true \n</dataAvailable>")), true,
                     CheckSyncAction::provisionWithStoredCredentials, false, ""},
        DecisionCase{"dataAndReregisterWithCredentials",
                     notice(checkSync("<dataAvailable>true</dataAvailable>") + "<reregister/>"), true,
                     CheckSyncAction::provisionWithStoredCredentials, false, ""},
        DecisionCase{"dataCredentialsWinOverUrl",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url>" + kPbxUrl + "</url>")), true,
                     CheckSyncAction::provisionWithStoredCredentials, false, ""},
        DecisionCase{"dataNoCredentialsNoUrl", notice(checkSync("<dataAvailable>true</dataAvailable>")), false,
                     CheckSyncAction::nothing, false, ""},
        DecisionCase{"dataNoCredentialsEmptyUrl",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url> </url>")), false,
                     CheckSyncAction::nothing, false, ""},
        DecisionCase{"urlOfProvisioningHost",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url> " + std::string("https://prov.example.net/cfg?user=a&amp;pw=b") + " </url>")),
                     false, CheckSyncAction::fetchUrl, false, kProvUrl},
        DecisionCase{"urlOfPbxDomain",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url>" + kPbxUrl + "</url>")), false,
                     CheckSyncAction::fetchUrl, false, kPbxUrl},
        DecisionCase{"firstUrlCounts",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url>" + kPbxUrl +
                                      "</url><url>https://evil.example/</url>")),
                     false, CheckSyncAction::fetchUrl, false, kPbxUrl},
        // Fetched as checked, in the form curl writes it.
        DecisionCase{"urlAsCurlReadsIt",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url>httpS:/\r"
                                      "s0123456789.pbx.example.net/x</url>")),
                     false, CheckSyncAction::fetchUrl, false, "https://s0123456789.pbx.example.net/x"},
        DecisionCase{"plainHttpRefused",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url>http://prov.example.net/cfg</url>")),
                     false, CheckSyncAction::nothing, false, ""},
        DecisionCase{"otherHostRefused",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url>https://evil.example/cfg</url>")),
                     false, CheckSyncAction::nothing, false, ""},
        DecisionCase{"otherHostRefusedEvenWithReregister",
                     notice(checkSync("<dataAvailable>true</dataAvailable><url>https://evil.example/</url>") +
                            "<reregister/>"),
                     false, CheckSyncAction::nothing, false, ""},
        DecisionCase{"onlyReregister", notice("<reregister/>"), true, CheckSyncAction::nothing, true, ""},
        DecisionCase{"dataFalseAndReregister",
                     notice(checkSync("<dataAvailable>false</dataAvailable>") + "<reregister>1</reregister>"), true,
                     CheckSyncAction::nothing, true, ""},
        DecisionCase{"twoDataAvailableCountAsNone",
                     notice(checkSync("<dataAvailable>true</dataAvailable><dataAvailable>true</dataAvailable>") +
                            "<reregister/>"),
                     true, CheckSyncAction::nothing, true, ""},
        DecisionCase{"dataUpperCaseIsNotTrue", notice(checkSync("<dataAvailable>TRUE</dataAvailable>")), true,
                     CheckSyncAction::nothing, false, ""},
        DecisionCase{"reregisterInsideCheckSyncDoesNotCount", notice(checkSync("<reregister/>")), true,
                     CheckSyncAction::nothing, false, ""},
        DecisionCase{"otherRoot", "<other><reregister/></other>", true, CheckSyncAction::nothing, false, ""},
        DecisionCase{"nothingAsked", notice(""), true, CheckSyncAction::nothing, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The host must match as a whole, though upper case, a final dot, a port and a user part do no
// harm. The refused rows put the allowed name at the start of a longer host, in the path, in the
// user part and in the query, where a search for the text would find it.
TEST(CheckSyncUrlPolicyTest, OnlyHttpsFromTheProvisioningHostOrThePbxDomain) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://prov.example.net/x", true},
      {"https://PROV.Example.NET./x", true},
      {"https://prov.example.net:4433/provdata/?a=b", true},
      {"https://s0123456789.pbx.example.net/", true},
      {"https://user@prov.example.net/x", true},
      {"http://prov.example.net/x", false},
      {"ftp://prov.example.net/x", false},
      {"file:///etc/passwd", false},
      {"https://prov.example.net.evil.example/x", false},
      {"https://evil.example/prov.example.net", false},
      {"https://prov.example.net@evil.example/x", false},
      {"https://evil.example/?host=prov.example.net", false},
      {"https://127.0.0.1/x", false},
      {"prov.example.net/x", false},
      {"", false},
  };
  // The address is printed on failure because the loop would otherwise not tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(provisioning::isAllowedCheckSyncUrl(c.url, kPolicy), c.allowed) << c.url;

  // Without a registered PBX only the provisioning host is allowed.
  CheckSyncPolicy unregistered{"prov.example.net", std::nullopt};
  // The same host is allowed under kPolicy, so the missing PBX domain alone makes the difference.
  EXPECT_FALSE(provisioning::isAllowedCheckSyncUrl("https://s0123456789.pbx.example.net/", unregistered));
  EXPECT_TRUE(provisioning::isAllowedCheckSyncUrl("https://prov.example.net/", unregistered));
  // A domain with a port counts by its host.
  CheckSyncPolicy withPort{"prov.example.net", std::string("pbx.example.org:5061")};
  // The address has no port while the domain names 5061: ports are not compared.
  EXPECT_TRUE(provisioning::isAllowedCheckSyncUrl("https://pbx.example.org/", withPort));
}

// A redirect would lead to an address that isAllowedCheckSyncUrl has not seen, so following one
// would get round the host rule.
TEST(CheckSyncRequestTest, NeverFollowsRedirects) {
  auto r = provisioning::buildCheckSyncRequest("https://prov.example.net/x");
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.followRedirects);
  // Without a positive limit, a server that accepts the connection and stays silent could hold the
  // fetch open.
  EXPECT_GT(r.timeout.count(), 0);
}

}  // namespace
