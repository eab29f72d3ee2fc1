// The SIP account form's model without GTK: the in-memory config box, the
// virtual clock, real files in a temporary HOME and the file chooser given
// by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/live_config.h"
#include "helper/path_helper.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "provisioning/service_settings.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui/registrar/registrar_config_model.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the account form's model and checks what reaches the in-memory store, which toasts appear
// and which certificate files are copied or deleted. make() stores an identity, builds the model
// on the worker and waits until it has loaded; on() calls the model there, and finish() also waits
// for a store operation and its echo to the model. The form shows only the serial number out of
// the domain, so domainOf() rebuilds the full name for comparison: "12" would give "s12.pbx." plus
// the maker's domain.
std::string domainOf(const std::string& serial) { return "s" + serial + ".pbx." + provisioning::makerProxyDomain(); }

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installMemoryConfig(*worker_, store_);
    runOn(*worker_, [] {
      S::load("en_US");
      // LiveConfig outlives the test, and one test below switches the identity off.
      LiveConfig::instance().setEnableIdentity(true);
    });
  }
  // The model is destroyed on the worker it was built on, not with the fixture's members on the
  // test thread.
  void TearDown() override { runOn(*worker_, [this] { model_.reset(); }); }

  void make(Identity identity) {
    // Stored before the model exists, so the model finds it when it loads.
    store_->put("identity", identity);
    RegistrarPlatform platform;
    // Answers at once with the value pick_ has at the time of the call, so a test can change it
    // between two choices; an empty pick_ stands for a cancelled dialog.
    platform.chooseFile = [this](std::vector<std::string> extensions,
                                 std::function<void(std::optional<std::string>)> done) {
      extensions_ = extensions;
      done(pick_);
    };
    runOn(*worker_, [this, platform] { model_ = std::make_unique<RegistrarConfigModel>(context_, platform); });
    // Loading is asynchronous; a test that went on earlier could meet a form without its identity.
    awaitOn(*worker_, [this] { return model_->ready(); });
  }
  template <typename F>
  auto on(F fn) {
    return runOn(*worker_, [this, fn] { return fn(*model_); });
  }
  // Waits for the awaitable that start returns. Without the two empty tasks after it, the next
  // call could still compare with the identity from before the change.
  template <typename F>
  void finish(F start) {
    awaitOn(*worker_, [this, start] { return start(*model_); });
    runOn(*worker_, [] {});  // the stored section comes back through the listener
    runOn(*worker_, [] {});
  }
  // Lets toasts that are showing go, so the same text may come again.
  void toastsGone() {
    time_.clock->advance(5s);
    runOn(*worker_, [] {});
  }
  // Needs an identity in the store, which make() provides; the cast throws if the section holds
  // another type.
  Identity stored() { return std::any_cast<Identity>(*store_->get("identity")); }
  // Counts writes to any section, so tests compare it with a value taken after make() instead of a
  // fixed number.
  std::size_t puts() { return store_->putLog().size(); }

  // Members are built from top to bottom and destroyed in reverse, so the clock, the temporary
  // HOME and the store exist before the worker starts and outlive it.
  VirtualClockScope time_;
  TempHome home_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  ScopedWorker worker_{"main"};
  RecordingContext context_;
  std::unique_ptr<RegistrarConfigModel> model_;
  std::optional<std::string> pick_;
  std::vector<std::string> extensions_;
};

// The fields left alone matter too: the switch test relies on secure being on, ICE and TURN being
// off and no IPv6 preference.
Identity cloudIdentity() {
  Identity identity;
  identity.username = "alice";
  identity.password = "pw";
  identity.domain = domainOf("0123456789");
  return identity;
}

// One model serves all rows, so a refused entry must leave the domain of the row before it. The
// field's text and the stored value are separate: a refused text stays visible while the store
// keeps the old serial.
TEST_F(RegistrarTest, SerialNumberCases) {
  make(cloudIdentity());
  EXPECT_EQ(on([](RegistrarConfigModel& m) { return m.getIdValue(TxtField::server); }), "0123456789");
  struct Case {
    const char* name;
    std::string typed;
    bool toast;
    std::string domain;  // stored afterwards
  };
  // A serial is exactly ten digits and is not trimmed: "123456789" has nine, "12345a7890" has ten
  // characters but a letter, and " 1234567890" has a blank in front. It is handled as text, so
  // "0000000001" keeps its zeros. Entering the current serial again is valid and changes nothing.
  const Case cases[] = {
      {"nine digits", "123456789", true, domainOf("0123456789")},
      {"a letter among ten", "12345a7890", true, domainOf("0123456789")},
      {"emptied after a valid one", "", true, domainOf("0123456789")},
      {"blanks around", " 1234567890", true, domainOf("0123456789")},
      {"the same serial", "0123456789", false, domainOf("0123456789")},
      {"another serial", "9876543210", false, domainOf("9876543210")},
      {"leading zero kept", "0000000001", false, domainOf("0000000001")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.toasts.clear();
    on([c](RegistrarConfigModel& m) {
      m.edited(TxtField::server, c.typed);
      return 0;
    });
    finish([](RegistrarConfigModel& m) { return m.storeIdValue(TxtField::server, m.text(TxtField::server)); });
    EXPECT_EQ(context_.toasts, c.toast ? std::vector<std::string>{"Identity is invalid"} : std::vector<std::string>{});
    EXPECT_EQ(stored().domain, c.domain);
    EXPECT_EQ(on([](RegistrarConfigModel& m) { return m.text(TxtField::server); }), c.typed)
        << "the field keeps the typed text";
    toastsGone();
  }
}

// An empty serial is refused with a toast only when it replaces a valid one. Here it was empty
// from the start, so merely passing through the field must neither complain nor overwrite the
// foreign domain.
TEST_F(RegistrarTest, ForeignDomainShowsAnEmptySerialAndLeavingItStoresNothing) {
  Identity identity = cloudIdentity();
  identity.domain = "pbx.example.org";
  make(identity);
  EXPECT_EQ(on([](RegistrarConfigModel& m) { return m.text(TxtField::server); }), "");
  const auto before = puts();
  on([](RegistrarConfigModel& m) {
    m.focusLost(TxtField::server);
    m.focusLost(TxtField::username);
    return 0;
  });
  runOn(*worker_, [] {});
  EXPECT_EQ(puts(), before);
  EXPECT_TRUE(context_.toasts.empty());
  on([](RegistrarConfigModel& m) {
    m.edited(TxtField::server, "0123456789");
    m.focusLost(TxtField::server);
    return 0;
  });
  // focusLost() returns nothing to wait on, so the test polls the store until the new domain
  // arrives.
  ASSERT_TRUE(waitUntil([&] { return stored().domain == domainOf("0123456789"); }));
}

// Blanks can be part of a password, so " p w " must come back unchanged, and the other fields
// follow the same rule. Both the store and the model's copy are checked.
TEST_F(RegistrarTest, TextFieldsStoreTheirValueUntrimmed) {
  make(cloudIdentity());
  struct Case {
    TxtField field;
    std::string typed;
    // Optional fields are read with a fallback that differs from the typed value, so an unset
    // field fails the comparison instead of throwing.
    std::function<std::string(const Identity&)> read;
  };
  const Case cases[] = {
      {TxtField::username, " bob ", [](const Identity& i) { return i.username; }},
      {TxtField::extension, "12", [](const Identity& i) { return i.extension; }},
      {TxtField::vmb, "*97", [](const Identity& i) { return i.vmb.value_or("(none)"); }},
      {TxtField::password, " p w ", [](const Identity& i) { return i.password; }},
      {TxtField::additionalDns, "10.0.0.53", [](const Identity& i) { return i.additionalDNSServer.value_or(""); }},
  };
  for (const auto& c : cases) {
    finish([c](RegistrarConfigModel& m) { return m.storeIdValue(c.field, c.typed); });
    EXPECT_EQ(c.read(stored()), c.typed);
    EXPECT_EQ(on([c](RegistrarConfigModel& m) { return m.getIdValue(c.field); }), c.typed);
  }
}

// The first half sets what the identity already holds and expects no write; the second half makes
// four real changes and expects one write for each.
TEST_F(RegistrarTest, SwitchesAndDropDownStoreOnlyOnChange) {
  make(cloudIdentity());
  auto count = [&] { return puts(); };
  auto before = count();
  finish([](RegistrarConfigModel& m) { return m.setSecure(true); });
  finish([](RegistrarConfigModel& m) { return m.setUseIce(false); });
  finish([](RegistrarConfigModel& m) { return m.setUseTurn(false); });
  finish([](RegistrarConfigModel& m) { return m.setUseIp6Value(4); });  // noPreference
  // Positions 5 and -1 lie outside the drop-down and are ignored; GTK reports -1 when no entry is
  // selected.
  finish([](RegistrarConfigModel& m) { return m.setUseIp6Value(5); });
  finish([](RegistrarConfigModel& m) { return m.setUseIp6Value(-1); });
  EXPECT_EQ(count(), before) << "nothing changed, nothing stored";

  finish([](RegistrarConfigModel& m) { return m.setSecure(false); });
  finish([](RegistrarConfigModel& m) { return m.setUseIce(true); });
  finish([](RegistrarConfigModel& m) { return m.setUseTurn(true); });
  // The argument is the position in the drop-down, not the enum's number: position 0 is preferV6,
  // which is number 4 in UseIp6, while position 4 is noPreference, number 3.
  finish([](RegistrarConfigModel& m) { return m.setUseIp6Value(0); });
  EXPECT_EQ(count(), before + 4);
  Identity identity = stored();
  EXPECT_FALSE(identity.secure);
  EXPECT_EQ(identity.useIce, true);
  EXPECT_EQ(identity.useTurn, true);
  EXPECT_EQ(identity.useIp6, UseIp6::preferV6);
  EXPECT_EQ(on([](RegistrarConfigModel& m) { return m.useIp6Value(); }), 0);
  // The drop-down's entries map to their position in UseIp6.
  EXPECT_EQ(static_cast<int>(kIp6Entries[0]), 4);
  EXPECT_EQ(static_cast<int>(kIp6Entries[4]), 3);
}

// Unlike the other switches, this one is not part of the identity: it changes LiveConfig and
// leaves the number of writes as it was.
TEST_F(RegistrarTest, ActiveSwitchSetsTheLiveSettingAndStoresNothing) {
  make(cloudIdentity());
  const auto before = puts();
  on([](RegistrarConfigModel& m) {
    m.setActive(false);
    return 0;
  });
  runOn(*worker_, [] {});
  EXPECT_FALSE(runOn(*worker_, [] { return LiveConfig::instance().enableIdentity(); }));
  EXPECT_FALSE(on([](RegistrarConfigModel& m) { return m.active(); }));
  EXPECT_EQ(puts(), before);
}

TEST_F(RegistrarTest, AdditionalDnsShownOnlyWithoutTheSystemDns) {
  Identity identity = cloudIdentity();
  identity.useSystemDns = true;
  make(identity);
  EXPECT_FALSE(on([](RegistrarConfigModel& m) { return m.showAdditionalDns(); }));
  identity.useSystemDns = false;
  // Changes the store behind the form's back, so the model has to learn of it through its
  // listener; hence the polling.
  store_->put("identity", identity);
  ASSERT_TRUE(waitUntil([&] { return on([](RegistrarConfigModel& m) { return m.showAdditionalDns(); }); }));
}

// A password that came from the store must not become readable through the reveal button. Once the
// field has been emptied, whatever is typed next is the user's own and may be shown.
TEST_F(RegistrarTest, StoredPasswordBlocksTheRevealUntilEmptied) {
  make(cloudIdentity());
  EXPECT_FALSE(on([](RegistrarConfigModel& m) { return m.revealAllowed(); }));
  on([](RegistrarConfigModel& m) {
    // Mimics the reports of a field being cleared: the cursor behind the text, the text gone, the
    // cursor at 0.
    m.passwordSelectionChanged(1, 1);
    m.edited(TxtField::password, "");
    m.passwordSelectionChanged(0, 0);
    return 0;
  });
  EXPECT_TRUE(on([](RegistrarConfigModel& m) { return m.revealAllowed(); }));
}

TEST_F(RegistrarTest, ChoosingTheSameCertificateAgainMakesANewCopyAndDeletesTheOld) {
  make(cloudIdentity());
  TempDir outside;
  const auto cert = outside.path() / "own.pem";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // model copies it.
  std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\n";
  pick_ = cert.string();
  finish([](RegistrarConfigModel& m) { return m.selectCertificate(); });
  EXPECT_EQ(extensions_, (std::vector<std::string>{"pem", "crt"}));
  const std::string first = stored().certificatePath.value_or("");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(getBasePath(PathType::appFiles)));
  EXPECT_TRUE(fs::exists(first));

  // The same file is picked again, yet the copy gets a new name, so the stored path changes and
  // the identity counts as changed.
  finish([](RegistrarConfigModel& m) { return m.selectCertificate(); });
  const std::string second = stored().certificatePath.value_or("");
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(second));
  EXPECT_FALSE(fs::exists(first)) << "the previous copy is deleted";
  EXPECT_TRUE(fs::exists(cert)) << "the chosen file stays";
  EXPECT_TRUE(context_.toasts.empty());

  finish([](RegistrarConfigModel& m) { return m.deleteCertificate(); });
  EXPECT_FALSE(fs::exists(second));
  // A removed certificate is stored as an empty string, not as an absent value.
  EXPECT_EQ(stored().certificatePath, "");
}

// Only copies the form made itself may be deleted. For a path outside its folder, or a link inside
// it, the entry is dropped from the identity and the file is left alone.
TEST_F(RegistrarTest, ACertificatePathFromElsewhereIsForgottenNotDeleted) {
  TempDir outside;
  const auto key = outside.path() / "id_ed25519";
  std::ofstream(key) << "private";
  // A link in our folder with a UUID name is not followed either.
  const auto link = fs::path(getBasePath(PathType::appFiles)) / "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_symlink(key, link);
  for (const auto& path : {key, link}) {
    SCOPED_TRACE(path.string());
    Identity identity = cloudIdentity();
    identity.certificatePath = path.string();
    // The first round builds the model with its path; the second reuses it and must wait until the
    // new path has arrived, or the deletion would act on the old, empty one.
    if (model_) {
      store_->put("identity", identity);
      ASSERT_TRUE(waitUntil([&] { return on([](RegistrarConfigModel& m) { return m.certificatePath(); }) == path.string(); }));
    } else {
      make(identity);
    }
    finish([](RegistrarConfigModel& m) { return m.deleteCertificate(); });
    EXPECT_EQ(stored().certificatePath, "");
    EXPECT_TRUE(fs::exists(key));
  }
  // is_symlink looks at the link itself, whereas exists would follow it to the key and miss a
  // dangling link.
  EXPECT_TRUE(fs::is_symlink(link));
}

// A cancelled choice and a failed copy end alike: one toast, and the stored path stays.
// "/kept.pem" need not exist, since only the path is compared.
TEST_F(RegistrarTest, CertificateFailuresShowTheToastAndKeepThePath) {
  Identity identity = cloudIdentity();
  identity.certificatePath = "/kept.pem";
  make(identity);
  pick_.reset();  // cancelled
  finish([](RegistrarConfigModel& m) { return m.selectCertificate(); });
  EXPECT_EQ(context_.toasts, std::vector<std::string>{"Copying the file failed"});
  toastsGone();
  pick_ = "/nonexistent/cert.pem";  // the copy fails
  finish([](RegistrarConfigModel& m) { return m.selectCertificate(); });
  // The list was not cleared in between, so it holds the toast of the cancelled choice and the one
  // of the failed copy.
  EXPECT_EQ(context_.toasts.size(), 2u);
  EXPECT_EQ(stored().certificatePath, "/kept.pem");
}

}  // namespace
