// Numbers written and read for machines keep a decimal point under every
// desktop language. The locales are the real ones (the build compiles them
// into the LOCPATH the tests get), since glibc falls back to "C" for a
// locale it does not have and the fault would not show.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "config/yaml_map.h"
#include "desktop/window_facility.h"
#include "helper/number_text.h"
#include "ui/app_colors.h"

namespace {

// Sets the C locale as GTK does for the desktop's language, and back.
class CLocale {
 public:
  explicit CLocale(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~CLocale() { std::setlocale(LC_ALL, before_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string before_;
  bool ok_ = false;
};

class MachineNumbers : public testing::TestWithParam<const char*> {};

TEST_P(MachineNumbers, KeepTheDecimalPoint) {
  CLocale locale(GetParam());
  ASSERT_TRUE(locale.ok()) << GetParam() << " is not installed; LOCPATH=" << (getenv("LOCPATH") ? getenv("LOCPATH") : "")
                           << " (the build compiles the test locales there)";

  EXPECT_EQ(helper::fixedText(0.5, 3), "0.500");
  EXPECT_EQ(helper::fixedText(-1234.5678, 2), "-1234.57");
  EXPECT_EQ(helper::shortestText(0.1), "0.1");
  EXPECT_EQ(helper::shortestText(1280), "1280");
  EXPECT_EQ(helper::parseDecimal("1.5"), 1.5);
  EXPECT_EQ(helper::parseDecimal("+2.5e3"), 2500.0);
  EXPECT_EQ(helper::parseDecimal("1,5"), std::nullopt);
  EXPECT_EQ(helper::parseDecimal(""), std::nullopt);
  EXPECT_EQ(helper::parseDecimal("1.5 "), std::nullopt);

  // A translucent colour goes into the theme's CSS, which GTK parses.
  EXPECT_EQ((Color{0x80102030}).css(), "rgba(16,32,48,0.502)");
  EXPECT_EQ((Color{0x00FFFFFF}).css(), "rgba(255,255,255,0.000)");
  EXPECT_EQ((Color{0xFF102030}).css(), "#102030");

  // Floats of a YAML provisioning file.
  Json read = readYaml("volume: 0.75\nratio: -1.5e2\nport: 5060\n");
  EXPECT_EQ(read["volume"], 0.75);
  EXPECT_EQ(read["ratio"], -150.0);
  EXPECT_EQ(read["port"], 5060);

  EXPECT_EQ(desktop::describe(desktop::WindowSize{1280.5, 720}), "Size(1280.500000, 720.0)");
}

INSTANTIATE_TEST_SUITE_P(DesktopLanguages, MachineNumbers, testing::Values("C", "de_DE.UTF-8", "el_GR.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.')) == "C" ? std::string("C")
                                                                         : name.substr(0, name.find('.'));
                         });

}  // namespace
