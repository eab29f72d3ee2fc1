// Local contact pictures against a real HTTPS server (the test CA as the
// maker's root) and local files, and the number selection.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "contacts/avatar.h"
#include "contacts/local_picture.h"
#include "contacts/tovr_network_image.h"
#include "net/http_connections.h"
#include "contacts/nr_search.h"
#include "directory_test_util.h"
#include "https_test_server.h"
#include "provisioning/contact_image_sweep.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/written_settings.h"
#include "runtime/async.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace contacts;

using nettest::asLatin1Text;

// Builds one route for HttpsTestServer. Content-Type is the only header set here. A body with
// bytes outside ASCII must go in through asLatin1Text, and the caller must also set "latin1" on
// the route.
Json answer(int status, const std::string& type, std::string body) {
  return Json{{"status", status}, {"reason", "R"}, {"headers", {{"Content-Type", type}}}, {"body", std::move(body)}};
}

// Fixture for pictures kept on disk. The code under test runs on `worker`, and the test thread
// reaches it through runOn and awaitOn, which hand back the results. `work` holds the server's
// files and the source pictures, apart from the picture folder that contactImageFolder() names.
class PicturesTest : public nettest::MakerRootTest {
 protected:
  TempHome home;
  TempDir work;
  ScopedWorker worker{"main"};
  std::vector<LocalContact> stored;  // on the worker

  void SetUp() override {
    MakerRootTest::SetUp();
    runOn(*worker, [this] {
      // Stands in for the contact store: it records what would be saved and reports success, so a
      // test can count the saves and look at their order.
      setLocalContactStore([this](LocalContact c) -> rt::Task<bool> {
        stored.push_back(std::move(c));
        co_return true;
      });
    });
  }
  void TearDown() override {
    // The installed function captures this fixture, so it must be gone before `stored` is
    // destroyed. It is removed on the worker, the thread that set it.
    runOn(*worker, [] { setLocalContactStore({}); });
    MakerRootTest::TearDown();
  }
  std::string folder() {
    return runOn(*worker, [] { return contactImageFolder(); });
  }
  // fetchImage for a contact with that uuid and uri (a file the user chose);
  // the contact afterwards.
  std::pair<bool, LocalContact> fetch(const std::string& uuid, const std::string& uri) {
    // The contact is shared because fetchImage changes it on the worker. It is copied into the
    // result only after awaitOn has returned, when the fetch has ended.
    auto contact = std::make_shared<LocalContact>(uuid);
    contact->uri = uri;
    bool ok = awaitOn(*worker, [contact] { return fetchImage(contact, LocalFiles::copied); });
    return {ok, *contact};
  }
  size_t storedCount() {
    // `stored` is written on the worker, so its size is read there too and no lock is needed.
    return runOn(*worker, [this] { return stored.size(); });
  }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted for comparison.
    // Subdirectories are listed as well, so a leftover one makes the list non-empty.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PicturesTest, OnlyAnImageAnsweredWith200IsWrittenAndStored) {
  // Only the PNG signature is real here; the rest is plain text. Expecting success with it means
  // that fetchImage stores the bytes as they came and does not need a picture that can be decoded.
  std::string png = "\x89PNG\r\n\x1a\n-picture-bytes";
  // Each refused route differs from the good one in one respect: another success status (203,
  // 204), a type that is no image, or a body of 20 MiB (20,971,520 bytes).
  Json routes = {{"/ok.png", answer(200, "image/png", asLatin1Text(png))},
                 {"/203", answer(203, "image/png", "x")},
                 {"/204", answer(204, "image/png", "")},
                 {"/html", answer(200, "text/html", "<html/>")},
                 {"/big", answer(200, "image/png", std::string(20 * 1024 * 1024, 'b'))}};
  // The byte 0x89 on its own is not valid UTF-8 and cannot stand in JSON text as it is. The body
  // is therefore held as Latin-1 text and the route is marked so; the comparison with `png` below
  // expects the raw bytes back.
  routes["/ok.png"]["latin1"] = true;
  nettest::HttpsTestServer server(pki_->good, routes, work.path());
  struct Case {
    const char* path;
    bool fetched;
  } cases[] = {{"/203", false}, {"/204", false}, {"/html", false}, {"/big", false}, {"/ok.png", true}};
  // The good path must stay last. All cases share the uuid "u1", and the refused ones expect no
  // file of that name and no stored record, which would fail once /ok.png had been fetched.
  for (const auto& c : cases) {
    auto [ok, contact] = fetch("u1", server.url(c.path));
    EXPECT_EQ(ok, c.fetched) << c.path;
    if (!c.fetched) {
      EXPECT_FALSE(fs::exists(fs::path(folder()) / "u1")) << c.path;
      EXPECT_EQ(storedCount(), 0u) << c.path;
    } else {
      EXPECT_EQ(contact.imagePath, (fs::path(folder()) / "u1").string());
      std::ifstream in(*contact.imagePath, std::ios::binary);
      std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(written, png);
      // This has to be an ASSERT, because the next line reads stored[0], which does not exist if
      // nothing was stored.
      ASSERT_EQ(storedCount(), 1u);
      EXPECT_EQ(runOn(*worker, [this] { return stored[0].imagePath; }), contact.imagePath);
    }
  }
  // A picture is only fetched while there is none.
  auto contact = std::make_shared<LocalContact>(std::string("u1"));
  // This address has just worked for the same uuid, so the false result comes from the imagePath
  // that is already set, not from the download.
  contact->uri = server.url("/ok.png");
  contact->imagePath = "/somewhere";
  EXPECT_FALSE(awaitOn(*worker, [contact] { return fetchImage(contact); }));
}

TEST_F(PicturesTest, AServerOfAnotherCaFails) {
  // The route itself would be accepted (200, image/png), so the certificate's signer is the only
  // reason left for the fetch to fail.
  nettest::HttpsTestServer server(pki_->strangerSigned, {{"/ok.png", answer(200, "image/png", "x")}}, work.path());
  EXPECT_FALSE(fetch("u2", server.url("/ok.png")).first);
  EXPECT_FALSE(fs::exists(fs::path(folder()) / "u2"));
}

TEST_F(PicturesTest, FilesAreCopiedOnlyWhenRegularAndSmallEnough) {
  // The name holds a plain "&", while the uri in the first case writes it as "&amp;". That case
  // succeeds only if the entity is decoded before the file is opened.
  fs::path source = work.path() / "a&b.png";
  std::ofstream(source) << "picture";
  fs::path fifo = work.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The code
  // must find out that it is no regular file without waiting on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(work.path() / "dir");
  // A link to a directory is still no regular file after the link is followed.
  fs::create_symlink(work.path() / "dir", work.path() / "link");
  fs::path big = work.path() / "big";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking to kMaxPictureBytes and writing one byte gives a file of kMaxPictureBytes + 1 bytes,
    // just over the limit, without writing out all the bytes before it.
    out.seekp(kMaxPictureBytes);
    out.put('x');
  }
  auto started = std::chrono::steady_clock::now();
  // Apart from the first, each uri has its own reason to be refused: a FIFO, an endless device, a
  // link to a directory, one byte too many, no such file, and a scheme that is not supported.
  struct Case {
    std::string uri;
    bool fetched;
  } cases[] = {
      {"file://" + (work.path() / "a&amp;b.png").string(), true},
      {"file://" + fifo.string(), false},
      {"file:///dev/zero", false},
      {"file://" + (work.path() / "link").string(), false},
      {"file://" + big.string(), false},
      {"file://" + (work.path() / "missing").string(), false},
      {"ftp://example.com/x.png", false},
  };
  for (const auto& c : cases) {
    auto [ok, contact] = fetch("u3", c.uri);
    EXPECT_EQ(ok, c.fetched) << c.uri;
    if (ok) {
      std::ifstream in(*contact.imagePath);
      std::string copied;
      in >> copied;
      EXPECT_EQ(copied, "picture");
      // The cases share the uuid "u3", so the copy is removed to leave the folder without a
      // picture for the ones that follow.
      fs::remove(*contact.imagePath);
    }
  }
  // The limit covers all seven cases together. A copy that waited on the FIFO or kept reading
  // /dev/zero would use it up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(PicturesTest, UuidsThatAreNoFileNamesGetNoPicture) {
  fs::path source = work.path() / "p.png";
  std::ofstream(source) << "picture";
  // The uuid becomes the file name inside the picture folder. "../x" would land beside the folder,
  // "a/b" in a subfolder, ".." means the parent and "" the folder itself. The source file is a
  // good one, so only the uuid can cause the refusal.
  for (const char* uuid : {"../x", "a/b", "..", ""}) {
    EXPECT_FALSE(fetch(uuid, "file://" + source.string()).first) << uuid;
  }
  // This is where "../x" would have ended up if it had been joined to the folder path.
  EXPECT_FALSE(fs::exists(fs::path(folder()).parent_path() / "x"));
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(PicturesTest, ASweepEmptiesTheFolderAndCorrectsImagePaths) {
  // With no contacts in the map, nothing in the folder belongs to anyone. Both a plain file and a
  // subdirectory must go, so the sweep has to cope with entries that are not files.
  std::ofstream(fs::path(folder()) / "orphan") << "x";
  fs::create_directory(fs::path(folder()) / "sub");
  awaitOn(*worker, [] { return provisioning::sweepImages(LocalContactMap{}); });
  EXPECT_TRUE(folderEntries().empty());

  fs::path source = work.path() / "p.png";
  std::ofstream(source) << "picture";
  // Three states to correct: c1 has empty strings instead of unset values, c2 has a "file" address
  // and no picture, and c3 names a path in the folder where no file exists.
  LocalContact empty{"c1"};
  empty.imagePath = "";
  empty.uri = "";
  LocalContact fresh{"c2"};
  fresh.uri = "file://" + source.string();
  LocalContact gone{"c3"};
  gone.imagePath = (fs::path(folder()) / "c3").string();
  LocalContactMap contacts{{"c1", empty}, {"c2", fresh}, {"c3", gone}};
  // The sweep reaches the contacts code through this hook, so updatePictures is installed on the
  // worker before the sweep and taken out after it, which keeps it from affecting other tests.
  runOn(*worker, [] { provisioning::setContactPictureUpdater(updatePictures); });
  awaitOn(*worker, [contacts] { return provisioning::sweepImages(contacts); });
  runOn(*worker, [] { provisioning::setContactPictureUpdater({}); });
  // A provisioned "file" address is not read: only a picture the user chose is copied.
  auto records = runOn(*worker, [this] { return stored; });
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].uuid, "c1");
  // imagePath is an optional, and one that holds "" would still count as true here. The check
  // therefore demands that the empty string was turned into no value at all.
  EXPECT_FALSE(records[0].imagePath);
  EXPECT_EQ(records[1].uuid, "c2");
  EXPECT_FALSE(records[1].imagePath);
  EXPECT_EQ(records[2].uuid, "c3");
  EXPECT_FALSE(records[2].imagePath);
  EXPECT_TRUE(folderEntries().empty());
}

// A settings document read and laid over the configuration as a provisioning
// run does, then the picture sweep: a picture path or a "file" address
// elsewhere is neither kept, nor read, nor deleted.
TEST_F(PicturesTest, ProvisionedPicturesNeverNameFilesOutsideThePictureFolder) {
  fs::path victim = work.path() / "victim.txt";
  fs::path secret = work.path() / "secret.txt";
  std::ofstream(victim) << "the user's own file";
  std::ofstream(secret) << "a readable file";
  // This path begins with the picture folder but leads out of it through "..". A check that only
  // compared the start of the text would accept it, so the path has to be resolved first.
  std::string inFolderUp = (fs::path(folder()) / ".." / "victim.txt").string();
  // Puts a real file at the place that the ".." path leads to, so that a wrong deletion would show
  // up at the end.
  fs::copy_file(victim, fs::path(folder()).parent_path() / "victim.txt");
  // p1 names a file elsewhere, p2 has a "file" address, p3 climbs out of the folder, and p4 names
  // the folder itself, which must survive as a directory.
  Json doc = {{"contacts",
               {{{"uuid", "p1"}, {"name", "Eve"}, {"number", "1"}, {"imagePath", victim.string()}},
                {{"uuid", "p2"}, {"name", "Mal"}, {"number", "2"}, {"uri", "file://" + secret.string()}},
                {{"uuid", "p3"}, {"name", "Up"}, {"number", "3"}, {"imagePath", inFolderUp}},
                {{"uuid", "p4"}, {"name", "Dir"}, {"number", "4"}, {"imagePath", folder()}}}}};
  auto document = provisioning::readDocument(provisioning::ProvisioningFormat::json, doc.dump());
  Config config = provisioning::layOver(Config{}, document);
  ASSERT_EQ(config.contacts.size(), 4u);
  LocalContact eve = *config.contacts.find("p1");
  // Reading the document keeps the foreign path as given. It is the sweep and the picture
  // functions that must refuse it, and the checks below would prove nothing if the path were
  // already gone here.
  ASSERT_EQ(eve.imagePath, victim.string());

  runOn(*worker, [] { provisioning::setContactPictureUpdater(updatePictures); });
  // The sweep gets a copy of the map, so config.contacts still holds the provisioned paths for the
  // deletion checks further down.
  awaitOn(*worker, [contacts = config.contacts] { return provisioning::sweepImages(contacts); });
  runOn(*worker, [] { provisioning::setContactPictureUpdater({}); });
  auto records = runOn(*worker, [this] { return stored; });
  EXPECT_EQ(records.size(), 4u);
  for (const auto& record : records) EXPECT_FALSE(record.imagePath) << record.uuid;
  // An empty folder also shows that p2's file was not copied in.
  EXPECT_TRUE(folderEntries().empty());

  // The picture shown and deleted is never the named file.
  auto avatar = awaitOn(*worker, [c = std::make_shared<LocalContact>(eve)] { return getAvatar(c); });
  EXPECT_FALSE(avatar);
  // p2 is left out because it has no imagePath to delete. For the others the contact must lose its
  // photo although no file is removed.
  for (const auto& uuid : {"p1", "p3", "p4"}) {
    LocalContact record = *config.contacts.find(uuid);
    auto contact = std::make_shared<Contact>(record);
    runOn(*worker, [contact] { contact->deleteLocalImage(); });
    EXPECT_FALSE(contact->hasPhoto()) << uuid;
  }
  // Capturing `eve` by reference is fine because runOn waits for the lambda. This calls
  // deleteImage directly, without going through a Contact.
  runOn(*worker, [&eve] { deleteImage(eve); });
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(fs::path(folder()).parent_path() / "victim.txt"));
  EXPECT_TRUE(fs::is_directory(folder()));
  // Replacing the picture by one the user chose copies that one in.
  fs::path chosen = work.path() / "chosen.png";
  std::ofstream(chosen) << "picture";
  // The contact still carries the foreign path as its old picture. setImage must put the new one
  // at folder/p1 and leave the old file alone.
  auto replaced = std::make_shared<LocalContact>(*config.contacts.find("p1"));
  EXPECT_TRUE(awaitOn(*worker, [replaced, uri = "file://" + chosen.string()] { return setImage(replaced, uri); }));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(replaced->imagePath, (fs::path(folder()) / "p1").string());
}

TEST_F(PicturesTest, SettingAndDeletingAPicture) {
  fs::path source = work.path() / "p.png";
  std::ofstream(source) << "picture";
  auto contact = std::make_shared<Contact>(LocalContact(std::string("c9")));
  // Goes through Contact, which passes the change on to its local part; the checks below read the
  // result from localPart().
  EXPECT_TRUE(awaitOn(*worker, [contact, uri = "file://" + source.string()] { return contact->setLocalImage(uri); }));
  std::string path = (fs::path(folder()) / "c9").string();
  EXPECT_EQ(contact->localPart()->imagePath, path);
  EXPECT_TRUE(contact->hasPhoto());
  auto avatar = awaitOn(*worker, [local = std::make_shared<LocalContact>(*contact->localPart())] { return getAvatar(local); });
  EXPECT_EQ(avatar, path);
  runOn(*worker, [contact] { contact->deleteLocalImage(); });
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(contact->localPart()->imagePath);
  // The address goes together with the picture. If it stayed, a later fetch would find a contact
  // without a picture but with an address, which is when fetchImage downloads.
  EXPECT_FALSE(contact->localPart()->uri);
  EXPECT_FALSE(contact->hasPhoto());
}

// --- pictures by URL ---

using contacts_test::tinyPng;

// Outcome of one load, filled in on the worker. `closed` is a count and not a flag, so that a
// second close would be noticed.
struct LoadResult {
  bool ok = false;
  std::string error;
  int width = 0;
  size_t progressEvents = 0;
  int closed = 0;
};

// Adds loading by URL to the picture fixture. The worker, the test CA and the work folder are the
// inherited ones.
class NetworkImageTest : public PicturesTest {
 protected:
  LoadResult load(const std::string& url, std::optional<std::map<std::string, std::string>> headers = std::nullopt) {
    // Shared with the coroutine and both callbacks, so they still have a valid object to write to
    // if the wait below gives up first.
    auto result = std::make_shared<LoadResult>();
    // startOn returns a future instead of waiting, which lets the test put its own time limit on
    // the load.
    auto done = startOn(*worker, [result, url, headers]() -> rt::Task<bool> {
      TovrNetworkImage image(url, headers);
      TovrNetworkImage::Progress progress{[result](size_t, std::optional<size_t>) { result->progressEvents++; },
                                          [result] { result->closed++; }};
      try {
        auto loading = image.load(progress);
        Picture picture = co_await loading;
        result->ok = true;
        result->width = gdk_pixbuf_get_width(picture.get());
      } catch (const std::exception& e) {
        // Exceptions become text here, so the future still becomes ready and the test can compare
        // the message.
        result->error = e.what();
      }
      co_return true;
    });
    // Ten seconds is well above the slowest route, which answers after four, so running into this
    // limit means that the load hung.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    runOn(*worker, [] {});  // progress posted before the end has run
    return *result;
  }
};

TEST_F(NetworkImageTest, LoadsAndFailuresAgainstARealServer) {
  Json routes = {{"/ok.png", answer(200, "image/png", asLatin1Text(tinyPng()))},
                 {"/missing", answer(404, "text/plain", "no")},
                 {"/empty", answer(200, "image/png", "")},
                 {"/garbage", answer(200, "image/png", "not a picture")},
                 {"/big", answer(200, "image/png", std::string(20 * 1024 * 1024, 'b'))},
                 {"/silent", answer(200, "image/png", "x")}};
  routes["/ok.png"]["latin1"] = true;
  // The answer comes after 4 s, later than the loader is expected to wait, so the load has to end
  // on its own.
  routes["/silent"]["delayMs"] = 4000;
  nettest::HttpsTestServer server(pki_->good, routes, work.path());
  // Connections are kept by host and port together, so the port is part of the name asked for
  // below.
  std::string host = "localhost:" + std::to_string(server.port());

  auto ok = load(server.url("/ok.png"), std::map<std::string, std::string>{{"Authorization", "Basic eDp5"}});
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.width, 3);
  // The number of progress events depends on how the body is split up on its way, so only a
  // minimum is checked, while the close must come exactly once.
  EXPECT_GE(ok.progressEvents, 1u);
  EXPECT_EQ(ok.closed, 1);
  EXPECT_TRUE(TovrNetworkImage::hasConnections(host));
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  bool authorized = false;
  // The server reports headers as [name, value] pairs. The comparison is evaluated before the |=,
  // so one match anywhere in the list is enough.
  for (const auto& header : seen.back()["headers"]) authorized |= header == Json::array({"Authorization", "Basic eDp5"});
  EXPECT_TRUE(authorized);

  struct Case {
    const char* path;
    const char* error;  // start of the error text
  } cases[] = {{"/missing", "image not found"}, {"/empty", "empty image"}, {"/garbage", "cannot decode picture"},
               {"/big", "answer too large"}};
  for (const auto& c : cases) {
    auto failed = load(server.url(c.path));
    EXPECT_FALSE(failed.ok) << c.path;
    // rfind with position 0 can match only at the start, so this tests for a prefix and lets the
    // message go on after it.
    EXPECT_EQ(failed.error.rfind(c.error, 0), 0u) << c.path << ": " << failed.error;
    EXPECT_EQ(failed.closed, 1) << c.path;
    // A failed load closes the host's connections; the next one opens new ones.
    EXPECT_FALSE(TovrNetworkImage::hasConnections(host)) << c.path;
  }

  auto started = std::chrono::steady_clock::now();
  auto silent = load(server.url("/silent"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(silent.ok);
  // The two bounds enclose a wait of about two seconds. The lower one rules out an immediate
  // failure, the upper one a load that waited for the server's answer at 4 s.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_FALSE(TovrNetworkImage::hasConnections(host));
}

TEST_F(NetworkImageTest, AServerOfAnotherCaFailsTheLoad) {
  nettest::HttpsTestServer server(pki_->strangerSigned, {{"/ok.png", answer(200, "image/png", "x")}}, work.path());
  auto result = load(server.url("/ok.png"));
  EXPECT_FALSE(result.ok);
  // The progress is closed once even when the connection itself fails and no byte of the body
  // arrives.
  EXPECT_EQ(result.closed, 1);
}

TEST_F(NetworkImageTest, AvatarsFromBytesFilesAndUrls) {
  std::string png = tinyPng();
  // The attribute is called jpegPhoto but holds PNG bytes, which must load too. 0x04 is the BER
  // tag of an octet string.
  auto ldap = std::make_shared<Contact>(LdapEntry{"cn=P", {{"jpegPhoto", {BerValue{0x04, png}}}}, {}});
  auto first = awaitOn(*worker, [ldap] { return loadAvatar(ldap); });
  auto second = awaitOn(*worker, [ldap] { return loadAvatar(ldap); });
  ASSERT_TRUE(first);
  // Comparing the pointers, not the pixels, shows that the second call returned the same decoded
  // picture.
  EXPECT_EQ(first.get(), second.get());  // decoded once per contact
  EXPECT_EQ(gdk_pixbuf_get_width(first.get()), 3);

  fs::path source = work.path() / "p.png";
  std::ofstream(source, std::ios::binary) << png;
  LocalContact record{"c5"};
  record.uri = "file://" + source.string();
  auto local = std::make_shared<Contact>(record);
  // A stored contact's file address is never read (a server's document
  // could name any file); a picture the user chooses is copied into the
  // picture folder when chosen (setImage) and shown from there.
  auto fromFile = awaitOn(*worker, [local] { return loadAvatar(local); });
  EXPECT_FALSE(fromFile);
  auto chosen = std::make_shared<LocalContact>(record);
  // With the address cleared, the uri handed to setImage is the only way left to the source file.
  chosen->uri.reset();
  ASSERT_TRUE(awaitOn(*worker, [chosen, uri = "file://" + source.string()] { return setImage(chosen, uri); }));
  // A new Contact is made from the record, so nothing decoded earlier can answer; the picture must
  // come from the copy in the folder.
  auto fromChosen = awaitOn(*worker, [chosen] { return loadAvatar(std::make_shared<Contact>(*chosen)); });
  ASSERT_TRUE(fromChosen);
  EXPECT_EQ(gdk_pixbuf_get_height(fromChosen.get()), 2);

  Json routes = {{"/p.png", answer(200, "image/png", asLatin1Text(png))}};
  routes["/p.png"]["latin1"] = true;
  nettest::HttpsTestServer server(pki_->good, routes, work.path());
  auto google = std::make_shared<Contact>(
      GoogleContact::fromPerson(Json{{"resourceName", "p/1"}, {"photos", {{{"url", server.url("/p.png")}}}}}));
  auto fromUrl = awaitOn(*worker, [google] { return loadAvatar(google); });
  ASSERT_TRUE(fromUrl);
  EXPECT_EQ(gdk_pixbuf_get_width(fromUrl.get()), 3);
  // A contact with neither bytes, path nor address gives a null picture instead of an exception.
  EXPECT_FALSE(awaitOn(*worker, [] { return loadAvatar(std::make_shared<Contact>(LocalContact())); }));
}

// An SVG whose <use> elements fan out: each level draws the one below ten
// times, a million shapes from a file of about 1 KB.
std::string fanOutSvg() {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink")"
                    R"( width="512" height="512"><defs><g id="l0"><circle r="200" cx="256" cy="256"/></g>)";
  // Level 1 draws the circle 10 times, level 2 100 times, and level 6 10^6 times, while the text
  // holds only 60 <use> elements in these groups.
  for (int level = 1; level <= 6; ++level) {
    svg += "<g id=\"l" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) svg += "<use xlink:href=\"#l" + std::to_string(level - 1) + "\"/>";
    svg += "</g>";
  }
  // Groups inside <defs> are not drawn by themselves. This last <use> of l6 is what sets off the
  // whole fan-out.
  return svg + R"(</defs><use xlink:href="#l6"/></svg>)";
}

// Directory photos are PNG or JPEG: an SVG from a directory (as LDAP or
// Graph bytes, or at a Google photo URL, whatever type the server names) is
// refused before a decoder reads it, so it costs no time.
TEST_F(NetworkImageTest, SvgPhotosFromDirectoriesAreRefusedAtOnce) {
  const std::string svg = fanOutSvg();
  // Both routes send the same SVG, once under its real type and once as image/png, so the refusal
  // has to rest on the bytes and not on the header.
  Json routes = {{"/p.png", answer(200, "image/png", svg)}, {"/p.svg", answer(200, "image/svg+xml", svg)}};
  nettest::HttpsTestServer server(pki_->good, routes, work.path());
  auto outlook = std::make_shared<const std::string>(svg);
  struct Case {
    const char* name;
    ContactPtr contact;
  } cases[] = {
      {"LDAP jpegPhoto", std::make_shared<Contact>(LdapEntry{"cn=S", {{"jpegPhoto", {BerValue{0x04, svg}}}}, {}})},
      {"Graph photo", std::make_shared<Contact>(OutlookContact{Json{{"id", "o1"}}, outlook})},
      {"Google photo named PNG", std::make_shared<Contact>(GoogleContact::fromPerson(
                                     Json{{"resourceName", "p/1"}, {"photos", {{{"url", server.url("/p.png")}}}}}))},
      {"Google photo named SVG", std::make_shared<Contact>(GoogleContact::fromPerson(
                                     Json{{"resourceName", "p/2"}, {"photos", {{{"url", server.url("/p.svg")}}}}}))},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto picture = awaitOn(*worker, [contact = c.contact] { return loadAvatar(contact); });
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(picture) << c.name;
    // The time covers the whole loadAvatar call, which for the Google cases includes the download.
    // Drawing a million circles of this size would not be expected to fit into it.
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << c.name;
  }
  // PNG and JPEG from a directory still load.
  auto png = std::make_shared<Contact>(LdapEntry{"cn=P", {{"jpegPhoto", {BerValue{0x04, tinyPng()}}}}, {}});
  EXPECT_TRUE(awaitOn(*worker, [png] { return loadAvatar(png); }));
}

TEST(NetworkImage, FiveHostsAreKeptAndTheTextForm) {
  // Holding on to the first host's object keeps it alive after it is dropped from the table, so
  // isClosed() can still be asked.
  auto first = TovrNetworkImage::connectionsFor("h1.example");
  // h2 to h6 are five more hosts. With room for five, adding h6 pushes out h1, the oldest.
  for (int i = 2; i <= 6; i++) TovrNetworkImage::connectionsFor("h" + std::to_string(i) + ".example");
  EXPECT_TRUE(first->isClosed());
  EXPECT_FALSE(TovrNetworkImage::hasConnections("h1.example"));
  for (int i = 2; i <= 6; i++) EXPECT_TRUE(TovrNetworkImage::hasConnections("h" + std::to_string(i) + ".example"));
  EXPECT_EQ(TovrNetworkImage::connectionsFor("h6.example"), TovrNetworkImage::connectionsFor("h6.example"));
  // The count is global and may include connections left by other tests, so only the difference of
  // five is checked.
  int open = net::HttpConnections::openCount();
  for (int i = 2; i <= 6; i++) TovrNetworkImage::dropConnections("h" + std::to_string(i) + ".example");
  EXPECT_EQ(net::HttpConnections::openCount(), open - 5);

  TovrNetworkImage a("https://x.example/p.png", std::map<std::string, std::string>{{"A", "1"}});
  TovrNetworkImage b("https://x.example/p.png");
  // `a` has headers and `b` has none, yet they are equal: the headers take no part in the
  // comparison, whereas another URL does.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == TovrNetworkImage("https://y.example/p.png"));
  EXPECT_EQ(a.toString(), "TovrNetworkImage(\"https://x.example/p.png\", scale: 1.0)");
}

// --- number selection ---

class FakeCalls : public CallsView {
 public:
  size_t visible = 1;
  std::set<std::string> disconnected;
  std::function<void()> onChange;
  size_t visibleCallCount() const override { return visible; }
  bool isDisconnected(const std::string& id) const override { return disconnected.count(id) != 0; }
  std::shared_ptr<void> listen(std::function<void()> cb) override {
    // Only the latest listener is kept. The returned handle is a dummy, so releasing it does not
    // remove the callback, and changed() must not be called before something has listened.
    onChange = std::move(cb);
    return std::make_shared<int>(0);
  }
  void changed() { onChange(); }
};

// A selection run with its callbacks recorded. `calls` must be declared before `search`, which is
// built from it, and the callbacks capture `this`, so a SearchRun must stay where it was made.
struct SearchRun {
  std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
  NrSearch search{calls};
  int started = 0;
  // One entry for each reported end: true if aborted, false if completed. Comparing the whole
  // vector also catches a second report.
  std::vector<bool> done;
  std::vector<std::string> completed;
  SearchRun() {
    search.setOnStarted([this] { started++; });
    search.setOnDone([this](bool aborted) { done.push_back(aborted); });
  }
  PhoneNrSearch selection(const std::string& name, std::optional<std::string> callId, bool fails = false) {
    return PhoneNrSearch{"Choose transfer target for " + name,
                         [this, name, fails](ChosenTarget target) -> rt::Task<std::optional<std::string>> {
                           // Thrown inside the coroutine, so the exception is kept in the task and
                           // comes out when its result is read.
                           if (fails) throw std::runtime_error("transfer refused");
                           completed.push_back(name + ":" + target.number.value_or(""));
                           co_return std::string("new-call");
                         },
                         std::move(callId)};
  }
};

TEST(NrSearchTest, SelectionsEndByTheRules) {
  {  // the far end hangs up the transfer's call while another call remains
    SearchRun run;
    run.search.start(run.selection("Ann", "call-1"));
    // A second call is visible, so the end of call-1 alone must end the selection, not a lack of
    // calls.
    run.calls->visible = 2;
    run.calls->changed();
    EXPECT_TRUE(run.search.pending());
    run.calls->disconnected.insert("call-1");
    run.calls->changed();
    // The second change finds the selection already ended and must not report it again; `done`
    // holds a single entry.
    run.calls->changed();
    EXPECT_FALSE(run.search.pending());
    EXPECT_EQ(run.done, std::vector<bool>{true});
  }
  {  // no calls left (a further call belongs to none)
    SearchRun run;
    run.search.start(run.selection("Further", std::nullopt));
    // This selection is tied to no call id, so a hang-up of a certain call cannot end it; having
    // no visible calls does.
    run.calls->visible = 0;
    run.calls->changed();
    EXPECT_EQ(run.done, std::vector<bool>{true});
  }
  {  // a second start replaces the first without its callback
    SearchRun run;
    run.search.start(run.selection("Ann", "call-1"));
    run.search.start(run.selection("Bob", "call-2"));
    EXPECT_EQ(run.started, 2);
    EXPECT_TRUE(run.done.empty());
    // The completion suspends nowhere, so its result can be read here without a worker. Only Bob's
    // runs, since his selection replaced Ann's.
    auto finishing = run.search.finish(ChosenTarget{"0531 1", std::nullopt, nullptr, std::nullopt});
    EXPECT_EQ(finishing.result(), "new-call");
    EXPECT_EQ(run.completed, std::vector<std::string>{"Bob:0531 1"});
    EXPECT_EQ(run.done, std::vector<bool>{false});
    EXPECT_FALSE(run.search.pending());
  }
  {  // finish without a selection; abort twice
    SearchRun run;
    auto nothing = run.search.finish(ChosenTarget{});
    EXPECT_FALSE(nothing.result());
    EXPECT_TRUE(run.done.empty());
    run.search.start(run.selection("Ann", "call-1"));
    run.search.abort();
    run.search.abort();
    EXPECT_EQ(run.done, std::vector<bool>{true});
  }
  {  // a failing completion leaves the selection pending; clear is silent
    SearchRun run;
    run.search.start(run.selection("Ann", "call-1", true));
    auto failing = run.search.finish(ChosenTarget{"1", std::nullopt, nullptr, std::nullopt});
    EXPECT_THROW(failing.result(), std::runtime_error);
    // The selection survives the error, so the user could choose another target. clear() then
    // removes it without adding to `done`, unlike abort().
    EXPECT_TRUE(run.search.pending());
    run.search.clear();
    EXPECT_FALSE(run.search.pending());
    EXPECT_TRUE(run.done.empty());
  }
}

}  // namespace
