#pragma once
// A Graph and Google directory on 127.0.0.1 over the in-memory settings, a
// contacts manager started over them, and what the next provisioning run
// makes of the settings stored: for the tests of what servers and stores
// write into the settings.
#include <memory>
#include <string>

#include "config/config.h"
#include "config/storable_texts.h"
#include "contacts/contacts_manager.h"
#include "contacts/directory_addresses.h"
#include "contacts/google_contacts_service.h"
#include "contacts/outlook_contacts_service.h"
#include "directory_mock_fixture.h"
#include "helper/string_utils.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/written_settings.h"

namespace contacts_test {

inline const std::string kContacts = "/v1.0/me/contacts";

// What the next provisioning run makes of the stored settings: the display
// name a clean document sets, or why the run was refused.
inline std::string laterRunOutcome(const std::shared_ptr<rt::Worker>& main) {
  Config stored = awaitOn(main, [] { return Config::fromMemory(); });
  if (auto refusal = writtenSettingsRefusal(stored)) return "refused: " + *refusal;
  try {
    auto doc = provisioning::readDocument(provisioning::ProvisioningFormat::json,
                                          R"({"identity": {"displayName": "Clean"}})");
    return provisioning::layOver(stored, doc).identity.displayName;
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

class ServerTextsTest : public DirectoryMockFixture {
 protected:
  void SetUp() override {
    addressEnvs = {kMicrosoftLoginUrlEnv, kGraphUrlEnv, kGoogleDeviceCodeUrlEnv, kGoogleTokenProxyEnv,
                   kPeopleApiUrlEnv};
    DirectoryMockFixture::SetUp();
    GoogleContactsService::registerFactory();
    OutlookContactsService::registerFactory();
  }
  void TearDown() override {
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
    DirectoryMockFixture::TearDown();
  }
  ContactsAccount graphAccount(int64_t expiresInMs = 3600000) {
    OAuthCredentials credentials{"at-1", "rt-1", std::nullopt, mockUrl("/common/oauth2/v2.0/token"),
                                 OutlookContactsService::scopes(), rt::nowMillis() + expiresInMs};
    ContactsAccount acc = account("o1", ContactsAccountType::outlook, "done");
    acc.properties.set("credentials", credentials.toJson().dump());
    return acc;
  }
  void graphFetch(const ContactsAccount& acc) {
    auto made = runOn(*main, [acc] { return OutlookContactsService::instance(acc, false); });
    awaitOn(*main, [made] { return made->ready(); });
    auto result = startOn(*main, [made] { return made->getContacts(); });
    EXPECT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(result);
    }, std::chrono::seconds(60)));
    settle(*main);
  }
  void googleFetch(const ContactsAccount& acc) {
    auto fetched = startOn(*main, [acc]() -> rt::Task<std::optional<SourceRecords>> {
      auto service = std::make_shared<GoogleContactsService>(acc);
      auto fetching = service->getContacts();
      co_return co_await fetching;
    });
    EXPECT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(fetched);
    }, std::chrono::seconds(60)));
    settle(*main);
  }
  // A start: a new manager over the stored settings, its fetch done and
  // `shown` contacts of the account shown.
  std::shared_ptr<ContactsManager> startShowing(const ContactsAccount& acc, ContactType kind, std::size_t shown) {
    auto manager = makeManager(*main);
    refresh(manager);
    // A stall bound: 600 starred contacts took over 60 s on two loaded cores.
    EXPECT_TRUE(waitUntil([&] {
      settle(*main);
      return runOn(*main, [&] { return manager->cache().getByAccount(kind, &acc).size(); }) == shown &&
             !runOn(*main, [manager] { return manager->isFetching(); });
    }, std::chrono::seconds(240))) << "not shown: " << shown << " contacts";
    settle(*main);
    return manager;
  }
  // Whether `stored` is a text settings XML carries, within its bound.
  static void expectCarried(const std::string& stored, std::size_t bound) {
    EXPECT_TRUE(helper::StringUtils::isUtf8Text(stored));
    EXPECT_EQ(stored.find("\xEF\xBF\xBE"), std::string::npos);
    for (char c : stored) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 || c == '\t' || c == '\n' || c == '\r') << "control character " << int{byte};
    }
    EXPECT_LE(stored.size(), bound);
  }
};

}  // namespace contacts_test
