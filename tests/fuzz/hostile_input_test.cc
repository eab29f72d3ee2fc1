// Hostile input for every parser of peer input: texts up to a megabyte,
// built to make a careless parser slow (long runs, deep nesting, many keys,
// many siblings), are each handled quickly. Bounds are generous and count
// the thread's processor time: this catches quadratic or exponential
// behaviour (seconds and more at these sizes), not slow or busy machines.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bounded_time.h"
#include "config/config_error.h"
#include "helper/json_helper.h"
#include "helper/version_helper.h"
#include "logging/logger.h"
#include "logging/secret_mask.h"
#include "pj/types/sip_message.h"
#include "provisioning/check_sync.h"
#include "provisioning/provisioning_answer.h"
#include "provisioning/settings_merge.h"
#include "sip_message.h"

namespace {

// Processor seconds per row. Rows take milliseconds to about 0.6 s: the
// test's own Json work is compiled without optimisation, and a 2-core CI
// machine under load takes three times that. Input handled in more than
// linear time would take far longer at these sizes.
constexpr double kBound = 5.0;

// Each engine row becomes a message of 41 headers that all hold the row's
// 64 KiB (2.6 MB), turned into Json and read back: about 0.7 s of
// unoptimised work on a quiet machine, 5 s on a loaded one. Work more than
// linear in 2.6 MB would take hours.
constexpr double kEngineBound = 30.0;

std::string repeat(const std::string& part, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + part.size());
  while (out.size() + part.size() <= bytes) out += part;
  return out;
}

// "{"k0":0,"k1":1,...}" with `count` keys.
std::string manyKeys(std::size_t count, const std::string& open = "{", const std::string& close = "}") {
  std::string out = open;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  return out + close;
}

std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& inner = "") {
  return repeat(open, depth * open.size()) + inner + repeat(close, depth * close.size());
}

struct Row {
  std::string name;
  std::string input;
};

// Runs each row through `parse` within the bound; parse errors are fine.
void expectQuick(const std::vector<Row>& rows, const std::function<void(const std::string&)>& parse,
                 double bound = kBound) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " (" + std::to_string(row.input.size()) + " bytes)");
    withinCpuSeconds(bound, [&] {
      try {
        parse(row.input);
      } catch (const std::exception&) {
      }
    });
  }
}

class HostileInput : public ::testing::Test {
 protected:
  // The parsers log what they refuse; these lines are not under test.
  void SetUp() override { logging::setWorkerRecordSink([](const logging::LogRecord&) {}); }
  void TearDown() override { logging::setWorkerRecordSink({}); }
};

TEST_F(HostileInput, Versions) {
  expectQuick({{"name and blanks", "Tovrandel Bastrion" + std::string(1000, ' ')},
               {"digit runs", repeat("1.", 1024)},
               {"separators", repeat("- / ", 1024)},
               {"beyond the cap", std::string(1 << 20, ' ') + "1.2.3"}},
              [](const std::string& text) { (void)Version::parse(text); });
}

TEST_F(HostileInput, TolerantJson) {
  expectQuick({{"open brackets", std::string(1 << 20, '[')},
               {"deep nesting", nested(100000, "[", "]")},
               {"noise around deep nesting", "x" + nested(100000, "{\"a\":", "}", "1") + "y"},
               {"many keys", manyKeys(20000)},
               {"many keys in noise", "noise " + manyKeys(20000) + " noise"},
               {"many short lists", "[" + repeat("[],", 1 << 20) + "[]]"},
               {"unclosed strings", repeat("{\"", 1 << 20)}},
              [](const std::string& text) { (void)helper::tryDecodeJson(text); });
}

TEST_F(HostileInput, SecretMask) {
  expectQuick({{"keys without values", repeat("password=", 1 << 20)},
               {"open brackets", "password:" + std::string(1 << 20, '[')},
               {"open quotes", repeat("password: \"", 1 << 20)},
               {"open CDATA", "<password>" + repeat("<![CDATA[", 1 << 20)},
               {"schemes", repeat("a://b:", 1 << 20)},
               {"user info", repeat("https://u:p@", 1 << 20)},
               {"nested lists", "{\"pwd\":" + nested(100000, "[", "]") + "}"}},
              [](const std::string& text) { (void)logging::maskSecrets(text); });
}

// Answers and documents up to the answer limit of 8 MB would take long to
// build; a megabyte shows growth just as well.
std::vector<Row> documentRows() {
  return {{"json many keys", manyKeys(50000)},
          {"json deep nesting", nested(100000, "[", "]")},
          {"json long string", "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}"},
          {"yaml many keys", [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
             return s;
           }()},
          {"yaml deep flow nesting", nested(100000, "[", "]")},
          {"yaml alias bomb", [] {
             std::string s = "a0: &a0 [x, x]\n";
             for (int i = 1; i <= 40; ++i) {
               s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
                    std::to_string(i - 1) + "]\n";
             }
             return s;
           }()},
          {"xml many siblings", "<config>" + repeat("<identity><port>1</port></identity>", 1 << 20) + "</config>"},
          {"xml deep nesting", nested(100000, "<a>", "</a>")},
          {"xml many distinct elements", "<config>" + [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "<e" + std::to_string(i) + ">1</e" + std::to_string(i) + ">";
             return s;
           }() + "</config>"},
          {"xml many attributes", "<config " + [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "a" + std::to_string(i) + "=\"1\" ";
             return s;
           }() + "/>"},
          {"xml entity expansion", "<!DOCTYPE c [<!ENTITY a \"" + std::string(1000, 'x') +
                                       "\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><c>" +
                                       repeat("&b;", 30000) + "</c>"}};
}

TEST_F(HostileInput, ProvisioningDocuments) {
  const auto rows = documentRows();
  for (auto format : {provisioning::ProvisioningFormat::json, provisioning::ProvisioningFormat::yaml,
                      provisioning::ProvisioningFormat::xml}) {
    SCOPED_TRACE(provisioning::formatName(format));
    expectQuick(rows, [format](const std::string& text) { (void)provisioning::readDocument(format, text); });
  }
}

TEST_F(HostileInput, ProvisioningAnswers) {
  auto rows = documentRows();
  rows.push_back({"charset noise", std::string(1 << 20, '\xff')});
  for (const char* type : {"application/json", "application/yaml", "application/xml; charset=ISO-8859-1",
                           "application/json; charset=UTF-16"}) {
    SCOPED_TRACE(type);
    expectQuick(rows, [type](const std::string& body) {
      net::HttpResponse response;
      response.statusCode = 200;
      response.headers.push_back({"Content-Type", type});
      response.body = body;
      (void)provisioning::readProvisioningAnswer(response);
    });
  }
}

TEST_F(HostileInput, SettingsMerge) {
  const std::string identity = "<identity><username>u</username><password>p</password></identity>";
  expectQuick({{"many identities", "<config><identities>" + repeat(identity, 1 << 20) + "</identities></config>"},
               {"many accounts without uuid",
                "<config><contactsAccounts>" + repeat("<item><name>n</name></item>", 1 << 20) +
                    "</contactsAccounts></config>"},
               {"many accounts with uuids", "<config><contactsAccounts>" + [] {
                  std::string s;
                  for (int i = 0; i < 20000; ++i) s += "<item uuid=\"u" + std::to_string(i) + "\"><name>n</name></item>";
                  return s;
                }() + "</contactsAccounts></config>"},
               {"many contacts", "<config><contacts>" + [] {
                  std::string s;
                  for (int i = 0; i < 20000; ++i) s += "<c" + std::to_string(i) + "><name>n</name></c" + std::to_string(i) + ">";
                  return s;
                }() + "</contacts></config>"},
               {"many removals", "<config>" + repeat("<telephony op=\"remove\"/>", 1 << 20) + "</config>"},
               {"deep nesting", "<config><telephony>" + nested(100000, "<a>", "</a>") + "</telephony></config>"},
               {"long text", "<config><identity><username>" + std::string(1 << 20, 'u') +
                                 "</username></identity></config>"}},
              [](const std::string& text) { (void)applyXml(Config(), text); });
}

TEST_F(HostileInput, CheckSyncNotices) {
  const provisioning::CheckSyncPolicy policy{"provisioning.tovrproxy.net", "s0123456789.pbx.tovrproxy.net"};
  expectQuick({{"many urls", "<notifySync><checkSync><dataAvailable>true</dataAvailable>" +
                                 repeat("<url>https://provisioning.tovrproxy.net/x</url>", 1 << 16) +
                                 "</checkSync></notifySync>"},
               {"long url", "<notifySync><checkSync><dataAvailable>true</dataAvailable><url>https://" +
                                std::string(1 << 16, 'a') + "</url></checkSync></notifySync>"},
               {"many reregisters", "<notifySync>" + repeat("<reregister/>", 1 << 16) + "</notifySync>"},
               {"deep nesting", nested(20000, "<notifySync>", "</notifySync>")},
               {"not xml", std::string(1 << 16, '<')}},
              [&policy](const std::string& body) {
                (void)provisioning::decideCheckSync(body, false, policy);
                (void)provisioning::decideCheckSync(body, true, policy);
              });
}

// The engine's message object, built from a peer's header values and body and
// read on the SIP worker.
TEST_F(HostileInput, EngineSipMessages) {
  expectQuick({{"long header values", std::string(1 << 16, 'v')},
               {"many commas", repeat(",", 1 << 16)},
               {"many quotes", repeat("\"a,", 1 << 16)},
               {"many brackets", repeat("<sip:a@b>,", 1 << 13)},
               {"invalid utf-8", std::string(1 << 16, '\xc3')}},
              [](const std::string& value) {
                auto lookup = [&value](const char*) { return value.c_str(); };
                pjw::Json event = pjw::buildSipMessage("NOTIFY", std::nullopt, std::nullopt, lookup, value);
                Json received = Json::parse(event.dump(-1, ' ', false, pjw::Json::error_handler_t::replace));
                auto message = pj::SipMessage::from(received);
                ASSERT_TRUE(message);
                (void)message->toJson();
              },
              kEngineBound);
}

}  // namespace
