/*
 * Writes provisioning files into temporary directories, looks them up with
 * findLocalProvisioningFile and reads them with readLocalProvisioningFile. The ending of the name
 * picks the parser, and the result carries format, original text and map together. The three
 * sample texts differ in their user name, which therefore tells which file was really read.
 * Failures must come as ProvisioningDocumentError, and the last test does so for files past the
 * size bound.
 */
#include "provisioning/local_provisioning.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "provisioning/provisioning_exception.h"
#include "temp_home.h"

namespace {

using provisioning::findLocalProvisioningFile;
using provisioning::ProvisioningFormat;
using provisioning::readLocalProvisioningFile;

// The stream is a temporary, destroyed at the end of the statement: the text is flushed and the
// file closed before the caller reads it. A file already there is overwritten.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

const char* kXml = "<config><identity><username>fromXml</username></identity></config>";
const char* kYaml = "identity:\n  username: fromYaml\n";
const char* kJson = R"({"identity": {"username": "fromJson"}})";

// The XML map keeps the root element as its outermost key, while JSON and YAML start directly at
// identity. The document must have a map.
std::string usernameOf(const provisioning::ProvisioningDocument& doc) {
  if (doc.format == ProvisioningFormat::xml) return (*doc.map)["config"]["identity"]["username"];
  return doc.map->at("identity").at("username");
}

TEST(LocalProvisioningTest, EachFormatIsReadIntoAMap) {
  struct Case {
    const char* file;
    const char* text;
    ProvisioningFormat format;
    const char* username;
  } cases[] = {{"local_provisioning.xml", kXml, ProvisioningFormat::xml, "fromXml"},
               {"local_provisioning.yaml", kYaml, ProvisioningFormat::yaml, "fromYaml"},
               {"local_provisioning.json", kJson, ProvisioningFormat::json, "fromJson"}};
  for (const auto& c : cases) {
    // Each case needs its own directory: in a shared one the XML file of the first round would be
    // found again in the next two.
    TempDir dir;
    write(dir.path() / c.file, c.text);
    auto found = findLocalProvisioningFile(dir.path());
    ASSERT_TRUE(found.has_value()) << c.file;
    EXPECT_EQ(found->filename(), c.file);
    auto doc = readLocalProvisioningFile(*found);
    EXPECT_EQ(doc.format, c.format);
    EXPECT_EQ(usernameOf(doc), c.username);
    // The text is kept byte for byte beside the map made from it.
    EXPECT_EQ(doc.text, c.text);
  }
}

TEST(LocalProvisioningTest, OnlyTheFirstInTheOrderXmlYamlJsonCounts) {
  TempDir dir;
  EXPECT_FALSE(findLocalProvisioningFile(dir.path()).has_value());
  // The files are added from the last in the order to the first, so each new one must displace the
  // one found before it.
  write(dir.path() / "local_provisioning.json", kJson);
  EXPECT_EQ(findLocalProvisioningFile(dir.path())->filename(), "local_provisioning.json");
  write(dir.path() / "local_provisioning.yaml", kYaml);
  EXPECT_EQ(findLocalProvisioningFile(dir.path())->filename(), "local_provisioning.yaml");
  write(dir.path() / "local_provisioning.xml", kXml);
  auto found = findLocalProvisioningFile(dir.path());
  EXPECT_EQ(found->filename(), "local_provisioning.xml");
  EXPECT_EQ(usernameOf(readLocalProvisioningFile(*found)), "fromXml");
  // A folder of that name is no file.
  TempDir other;
  std::filesystem::create_directory(other.path() / "local_provisioning.xml");
  write(other.path() / "local_provisioning.json", kJson);
  EXPECT_EQ(findLocalProvisioningFile(other.path())->filename(), "local_provisioning.json");
}

TEST(LocalProvisioningTest, FormatFollowsTheExactEnding) {
  EXPECT_EQ(provisioning::localProvisioningFormat("a/local_provisioning.xml"), ProvisioningFormat::xml);
  EXPECT_EQ(provisioning::localProvisioningFormat("local_provisioning.yaml"), ProvisioningFormat::yaml);
  EXPECT_EQ(provisioning::localProvisioningFormat("local_provisioning.json"), ProvisioningFormat::json);
  EXPECT_EQ(provisioning::localProvisioningFormat("local_provisioning.XML"), ProvisioningFormat::json);
  EXPECT_EQ(provisioning::localProvisioningFormat("local_provisioning.yml"), ProvisioningFormat::json);
  TempDir dir;
  // The reader takes any file name, not just those the search looks for, and here parses JSON
  // despite the ending.
  write(dir.path() / "settings.XML", kJson);
  EXPECT_EQ(usernameOf(readLocalProvisioningFile(dir.path() / "settings.XML")), "fromJson");
}

TEST(LocalProvisioningTest, UnreadableFilesFail) {
  TempDir dir;
  // A missing file throws the same type as a broken one, so a caller needs only one catch for
  // both.
  EXPECT_THROW(readLocalProvisioningFile(dir.path() / "local_provisioning.json"),
               provisioning::ProvisioningDocumentError);
  write(dir.path() / "bad.json", "{\"a\": ");
  EXPECT_THROW(readLocalProvisioningFile(dir.path() / "bad.json"), provisioning::ProvisioningDocumentError);
  write(dir.path() / "bad.yaml", "a: [1");
  EXPECT_THROW(readLocalProvisioningFile(dir.path() / "bad.yaml"), provisioning::ProvisioningDocumentError);
  // The byte 0xFC cannot occur in UTF-8, so the text is refused although its JSON structure is
  // complete.
  write(dir.path() / "latin1.json", "{\"a\": \"M\xfcller\"}");
  EXPECT_THROW(readLocalProvisioningFile(dir.path() / "latin1.json"), provisioning::ProvisioningDocumentError);
  write(dir.path() / "bad.xml", "<config>");
  EXPECT_THROW(readLocalProvisioningFile(dir.path() / "bad.xml"), provisioning::ProvisioningDocumentError);
}

// More than kMaxLocalFileBytes is refused as too large, also when the size
// the file gives before the read says less: a file of the system whose size
// reads 0 and whose text is made as it is read (the memory map of this
// process, grown past the bound), read no further than one byte past it.
TEST(LocalProvisioningTest, AFileLargerThanTheBoundIsRefusedWhateverSizeItGave) {
  constexpr std::size_t kMax = provisioning::kMaxLocalFileBytes;
  TempDir dir;
  // Spaces after the closing brace are valid JSON, so the length, exactly one byte past the bound,
  // is the only ground for refusing this file.
  write(dir.path() / "past_bound.json", kJson + std::string(kMax + 1 - std::string(kJson).size(), ' '));

  // Pages of alternating access each stand in the map on their own (about
  // 750 bytes each): 16,000 of them take it past 8 MiB.
  const std::filesystem::path map = "/proc/self/smaps";
  std::vector<void*> pages;
  const long page = sysconf(_SC_PAGESIZE);
  for (int i = 0; i < 16000; i++) {
    // The kernel joins neighbouring anonymous mappings of equal access into one entry; alternating
    // PROT_NONE and PROT_READ keeps them apart. At about 750 bytes each, 16,000 entries make some
    // 12 MB.
    void* p = mmap(nullptr, page, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    pages.push_back(p);
  }
  // The test rests on this: a size of 0 passes a check made before reading, so only counting the
  // bytes read can refuse the map.
  ASSERT_EQ(std::filesystem::file_size(map), 0u);
  {
    // Reading the map once in full proves that it is long enough. The block closes the stream and
    // frees the text before the reader under test runs.
    std::ifstream whole(map, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    ASSERT_GT(text.size(), kMax) << "the map did not grow past the bound";
  }
  for (const std::filesystem::path& file : {dir.path() / "past_bound.json", map}) {
    SCOPED_TRACE(file);
    try {
      readLocalProvisioningFile(file);
      // Not fatal, unlike FAIL, so the second file is still tried and the pages are unmapped.
      ADD_FAILURE() << "read";
    } catch (const provisioning::ProvisioningDocumentError& e) {
      EXPECT_EQ(std::string(e.what()), "file too large: " + file.string());
    }
  }
  // Later tests in this process would otherwise run with thousands of extra mappings.
  for (void* p : pages) munmap(p, page);
}

}  // namespace
