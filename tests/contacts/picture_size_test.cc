// Contact pictures are outside input (directory photos, PBX picture
// addresses): a small file that declares a huge canvas is refused before
// any pixel memory is taken, and large pictures are decoded at the size
// they are shown at. Its own program, so the peak memory is this test's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "contacts/avatar.h"
#include "contacts/contact.h"
#include "contacts/tovr_network_image.h"
#include "runtime/async.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A valid RGBA PNG of width x height transparent pixels: every row
// compressed, so a decoder that takes it fills the whole canvas. A canvas of
// 6000 x 6000 (144 MB decoded) is about 140 KB.
std::string blankPng(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, width);
  put32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter method, no interlace
  chunk(png, "IHDR", header);
  std::string row(1 + static_cast<std::size_t>(width) * 4, '\0');
  z_stream z{};
  deflateInit(&z, 9);
  std::string compressed;
  char out[65536];
  for (std::uint32_t y = 0; y <= height; y++) {
    const bool last = y == height;
    z.next_in = reinterpret_cast<Bytef*>(last ? nullptr : row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk(png, "IDAT", compressed);
  chunk(png, "IEND", "");
  return png;
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// First in this program: the peak memory of the process is still its own.
TEST(PictureSize, AHugeCanvasIsRefusedQuicklyWithoutItsMemory) {
  const std::string bomb = blankPng(6000, 6000);
  ASSERT_LT(bomb.size(), 512u * 1024);
  const long before = peakKilobytes();
  const auto start = std::chrono::steady_clock::now();
  try {
    decodePicture(bomb);
    ADD_FAILURE() << "a canvas of 36 MP was decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("6000x6000 pixels refused"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_LT(peakKilobytes() - before, 32 * 1024) << "kB more at the peak";
}

TEST(PictureSize, LargePicturesAreDecodedAtTheShownSize) {
  struct Case {
    std::uint32_t width, height;
    int wantWidth, wantHeight;
  } cases[] = {{3000, 2000, 768, 512}, {600, 1200, 512, 1024}, {300, 200, 300, 200}, {4000, 3000, 683, 512}};
  for (const auto& c : cases) {
    Picture picture = decodePicture(blankPng(c.width, c.height));
    ASSERT_TRUE(picture) << c.width << "x" << c.height;
    EXPECT_EQ(gdk_pixbuf_get_width(picture.get()), c.wantWidth) << c.width << "x" << c.height;
    EXPECT_EQ(gdk_pixbuf_get_height(picture.get()), c.wantHeight) << c.width << "x" << c.height;
  }
}

// A directory photo that is such a canvas: the contact keeps its initials.
TEST(PictureSize, ADirectoryPhotoOfAHugeCanvasLeavesTheInitials) {
  ScopedWorker worker{"main"};
  auto bomb = std::make_shared<Contact>(
      LdapEntry{"cn=Big", {{"cn", {BerValue{0x04, "Big Picture"}}}, {"jpegPhoto", {BerValue{0x04, blankPng(6000, 6000)}}}}, {}});
  EXPECT_FALSE(awaitOn(*worker, [bomb] { return loadAvatar(bomb); }));
  auto fine = std::make_shared<Contact>(
      LdapEntry{"cn=Fine", {{"jpegPhoto", {BerValue{0x04, blankPng(64, 48)}}}}, {}});
  auto picture = awaitOn(*worker, [fine] { return loadAvatar(fine); });
  ASSERT_TRUE(picture);
  EXPECT_EQ(gdk_pixbuf_get_width(picture.get()), 64);
}

}  // namespace
