/*
 * Checks where the softphone keeps its files, how character references in a path are decoded, and
 * how files are copied and deleted. Tests that depend on the user's folders first create a
 * temporary home, and expected paths are built from its data and cache folders. Scratch files live
 * in a separate temporary folder.
 */
#include "helper/path_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "helper/file_helper.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

TEST(PathHelper, BasePathsUnderXdgFoldersAreCreated) {
  TempHome home;
  EXPECT_EQ(getBasePath(), (home.dataHome() / "softphone").string());
  // Asking for the path also creates the contact_img folder; "abc" is the last part of the
  // returned path.
  std::string picture = getBasePath(PathType::cachedFiles, std::string("contact_img"), std::string("abc"));
  EXPECT_EQ(picture, (home.cacheHome() / "softphone" / "contact_img" / "abc").string());
  EXPECT_TRUE(fs::is_directory(home.cacheHome() / "softphone" / "contact_img"));
  // Folders made for the softphone are the user's alone.
  for (const auto& made : {home.dataHome() / "softphone", home.cacheHome() / "softphone" / "contact_img"})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
}

TEST(PathHelper, UnusableCacheFolderFallsBackToAppFiles) {
  TempHome home;
  // A file where the cache folder should be makes it impossible to create.
  fs::remove_all(home.cacheHome());
  // The temporary stream is closed at the end of this statement, so the blocking file exists
  // before the path is asked for.
  std::ofstream(home.cacheHome()) << "not a folder";
  std::string path = getBasePath(PathType::cachedFiles, std::string("contact_img"), std::string("x"));
  EXPECT_EQ(path, (home.dataHome() / "softphone" / "contact_img" / "x").string());
}

TEST(PathHelper, DecodesCharacterReferences) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Decimal and hexadecimal references both decode, named ones become UTF-8, and unknown or
  // malformed ones stay as written. Code point 0 turns into U+FFFD, not a NUL byte.
  const Row rows[] = {
      {"/a&amp;b/c.png", "/a&b/c.png"},
      {"&#47;x&#x2F;y", "/x/y"},
      {"caf&eacute;", "caf\xc3\xa9"},
      {"&notanentity; & &#; &#xZZ;", "&notanentity; & &#; &#xZZ;"},
      {"&#0;", "\xef\xbf\xbd"},
      {"plain", "plain"},
  };
  for (const auto& r : rows) EXPECT_EQ(pathFromZelvat(r.in), r.out) << r.in;
}

TEST(FileHelper, DeleteAndCopy) {
  TempHome home;
  TempDir dir;
  auto src = (dir.path() / "src.txt").string();
  auto dst = (dir.path() / "dst.txt").string();
  std::ofstream(src) << "one";
  std::ofstream(dst) << "two";

  EXPECT_EQ(copyFileTo(src, dst), std::nullopt);  // never overwrites
  std::ifstream in(dst);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two");
  EXPECT_EQ(copyFileTo((dir.path() / "missing").string(), (dir.path() / "new").string()), std::nullopt);

  // Two copies of one source must get different names, so the second cannot replace the first.
  auto a = copyFileWithUuidTarget(src);
  auto b = copyFileWithUuidTarget(src);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).parent_path(), home.dataHome() / "softphone");

  // Having nothing to delete counts as success, whether no path is given or the file is missing.
  EXPECT_TRUE(deleteFile(std::nullopt));
  EXPECT_TRUE(deleteFile((dir.path() / "missing").string()));
  EXPECT_TRUE(deleteFile(*a));
  EXPECT_FALSE(fileExists(*a));
}

TEST(FileHelper, DeleteFailureIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root may delete from read-only folders";
  TempDir dir;
  auto file = dir.path() / "f";
  std::ofstream(file) << "x";
  // Deleting a file needs write permission on its folder, not on the file, so 0500 makes the
  // deletion fail.
  chmod(dir.path().c_str(), 0500);
  EXPECT_FALSE(deleteFile(file.string()));
  // Write permission is given back so that the folder can be emptied again.
  chmod(dir.path().c_str(), 0700);
}

}  // namespace
