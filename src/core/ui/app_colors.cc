/*
 * Derives the application's colours for light and dark mode from one seed colour and writes them
 * out as GTK CSS. The seed is converted to lightness, chroma and hue; palette() then picks a
 * colour of the wanted lightness, lowering the chroma until it fits into sRGB.
 * ColorScheme::fromSeed() fills the roles that way, and Calors adds the colours of single screens
 * on top. css() turns both sets into named colours followed by the rules that use them. The
 * current mode is one process-wide value, and ThemeListening tells a widget when the dark mode
 * setting changes.
 */
#include "ui/app_colors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config/live_config.h"
#include "helper/number_text.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// sRGB (D65) <-> CIE L*a*b*.
double toLinear(int channel) {
  // Channels 0 to 10 take the linear branch: 10/255 is 0.0392, 11/255 already 0.0431.
  double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double fromLinear(double c) {
  double v = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
  return v * 255.0;
}

// The white point. Dividing by it makes white give three equal labF values, and so a and b close
// to 0.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// The two branches meet at the threshold: the cube root of 216/24389 is 6/29, and the linear part
// gives (8 + 16) / 116, which is the same. labFInv undoes both and tests the cube against the same
// limit.
double labF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16) / 116; }
double labFInv(double f) { return f * f * f > 216.0 / 24389.0 ? f * f * f : (116 * f - 16) / (24389.0 / 27.0); }

// Lightness from 0 to 100, chroma from 0 (grey) upwards, and the hue angle in radians.
struct Lch {
  double l, c, h;
};

Lch toLch(Color color) {
  double r = toLinear(color.red()), g = toLinear(color.green()), b = toLinear(color.blue());
  double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
  double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  return Lch{l, std::hypot(a, bb), std::atan2(bb, a)};
}

// False when the colour lies outside sRGB.
bool fromLch(Lch lch, Color& out) {
  double a = lch.c * std::cos(lch.h), b = lch.c * std::sin(lch.h);
  double fy = (lch.l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
  double rgb[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                   0.0557 * x - 0.2040 * y + 1.0570 * z};
  uint32_t argb = 0xFF000000;
  for (int i = 0; i < 3; i++) {
    double v = fromLinear(std::max(0.0, rgb[i]));
    // The small margins let colours on the edge of sRGB pass despite rounding errors in the
    // matrices. The sign is tested on rgb[i] because v was computed from the value already raised
    // to 0. On failure out keeps its old value, which palette() relies on.
    if (rgb[i] < -1e-4 || v > 255.5) return false;
    // Shifts by 16, 8 and 0 bits for red, green and blue.
    argb |= static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 255L)) << (16 - 8 * i);
  }
  out = Color{argb};
  return true;
}

// The colour with the key's hue, turned by hueShiftDegrees, at lightness tone. The tone is kept
// and the chroma gives way: at many tones sRGB cannot show the full chroma.
Color palette(Lch key, double chroma, double hueShiftDegrees, double tone) {
  Lch want{tone, chroma, key.h + hueShiftDegrees * kPi / 180};
  Color out{tone >= 50 ? 0xFFFFFFFFu : 0xFF000000u};
  if (tone <= 0) return Color{0xFF000000};
  if (tone >= 100) return Color{0xFFFFFFFF};
  // The largest chroma up to the palette's that fits: bisection.
  double lo = 0, hi = chroma;
  Lch grey{tone, 0, want.h};
  // The grey of this tone is the starting result, so out holds a usable colour even if no tried
  // chroma fits.
  fromLch(grey, out);
  if (fromLch(want, out)) return out;
  // Each round halves the interval: lo has fitted (or is the grey), hi has not. After 24 rounds a
  // chroma of 84 is narrowed to about 0.000005, far below one colour step.
  for (int i = 0; i < 24; i++) {
    double mid = (lo + hi) / 2;
    Color c;
    if (fromLch(Lch{tone, mid, want.h}, c)) {
      lo = mid;
      out = c;
    } else {
      hi = mid;
    }
  }
  return out;
}

// The seed in Lch and the chroma of each palette; the palettes share its hue except for the shift
// fromSeed() gives the tertiary one.
struct Palettes {
  Lch key;
  double primary, secondary, tertiary, neutral, neutralVariant;
};

Palettes palettesOf(Color seed) {
  Lch key = toLch(seed);
  // A seed of chroma 60 gives 60, 20, 30, 4 and 8; one of chroma 30 gives 48, 10, 15, 2.5 and 5.
  // The lower limit keeps primary colourful for a dull seed, the upper ones keep surfaces nearly
  // grey for a vivid one.
  return Palettes{key, std::max(key.c, 48.0), key.c / 3, key.c / 2, std::min(key.c / 12, 4.0),
                  std::min(key.c / 6, 8.0)};
}

// Selects what Calors::current() returns. Changing it notifies nobody; colours already fetched
// stay as they are.
Brightness gCurrentMode = Brightness::light;

}  // namespace

// Replaces the alpha and does not multiply it with the old one. An opacity of 0.04 is 10.2 and
// becomes 10.
Color Color::withAlpha(double opacity) const {
  auto a = static_cast<uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 255));
  return Color{(argb & 0x00FFFFFF) | (a << 24)};
}

// t must lie between 0 and 1: it is not clamped, and a channel outside 0 to 255 would spill into
// its neighbours' bits. Alpha is mixed like the other channels.
Color Color::lerp(Color a, Color b, double t) {
  auto mix = [t](int x, int y) { return static_cast<uint32_t>(std::lround(x + (y - x) * t)); };
  return Color{(mix(a.alpha(), b.alpha()) << 24) | (mix(a.red(), b.red()) << 16) | (mix(a.green(), b.green()) << 8) |
               mix(a.blue(), b.blue())};
}

std::string Color::css() const {
  char buf[48];
  // Opaque colours need only the six hex digits; the rest are written as rgba() with alpha scaled
  // back to 0..1, so 10 becomes about 0.039.
  if (alpha() == 255) {
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", red(), green(), blue());
  } else {
    std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,", red(), green(), blue());
    return buf + helper::fixedText(alpha() / 255.0, 3) + ")";
  }
  return buf;
}

// Keeps the hue and chroma of key and changes only its lightness; the chroma drops where the tone
// cannot hold it.
Color toneOf(Color key, double tone) {
  Lch lch = toLch(key);
  return palette(lch, lch.c, 0, tone);
}

ColorScheme ColorScheme::fromSeed(Color seed, Brightness brightness) {
  Palettes p = palettesOf(seed);
  const bool dark = brightness == Brightness::dark;
  // tone(light, dark) of each palette.
  auto P = [&](double l, double d) { return palette(p.key, p.primary, 0, dark ? d : l); };
  auto S = [&](double l, double d) { return palette(p.key, p.secondary, 0, dark ? d : l); };
  // The tertiary palette stands out from the others by a hue turned 60 degrees from the seed's.
  auto T = [&](double l, double d) { return palette(p.key, p.tertiary, 60, dark ? d : l); };
  auto N = [&](double l, double d) { return palette(p.key, p.neutral, 0, dark ? d : l); };
  auto NV = [&](double l, double d) { return palette(p.key, p.neutralVariant, 0, dark ? d : l); };
  // Errors keep a red hue of their own, whatever the seed.
  Lch red{0, 0, 27 * kPi / 180};
  // 84 is an upper limit here; palette() lowers it for tones that cannot hold it.
  auto E = [&](double l, double d) { return palette(red, 84, 0, dark ? d : l); };
  ColorScheme s;
  // A colour and the text on it lie far apart in tone, which keeps the text readable: primary and
  // onPrimary are 40 and 100 in light mode, 80 and 20 in dark mode. Keep that distance when
  // changing a pair.
  s.primary = P(40, 80);
  s.onPrimary = P(100, 20);
  s.primaryContainer = P(90, 30);
  s.onPrimaryContainer = P(10, 90);
  s.inversePrimary = P(80, 40);
  s.secondary = S(40, 80);
  s.onSecondary = S(100, 20);
  s.secondaryContainer = S(90, 30);
  s.onSecondaryContainer = S(10, 90);
  s.tertiary = T(40, 80);
  s.onTertiary = T(100, 20);
  s.tertiaryContainer = T(90, 30);
  s.onTertiaryContainer = T(10, 90);
  s.error = E(40, 80);
  s.onError = E(100, 20);
  s.surface = N(99, 10);
  s.onSurface = N(10, 90);
  s.surfaceVariant = NV(90, 30);
  s.onSurfaceVariant = NV(30, 80);
  s.inverseSurface = N(20, 90);
  s.outline = NV(50, 60);
  s.outlineVariant = NV(80, 30);
  // Tone 0 is black in both modes; the dialpad colours below use it to darken.
  s.shadow = N(0, 0);
  return s;
}

// css() puts "scheme_" before these names, and its rules refer to the results, such as
// @scheme_surface, so a renamed role must be renamed there too.
std::vector<std::pair<std::string, Color>> ColorScheme::roles() const {
  return {{"primary", primary},
          {"onPrimary", onPrimary},
          {"primaryContainer", primaryContainer},
          {"onPrimaryContainer", onPrimaryContainer},
          {"inversePrimary", inversePrimary},
          {"secondary", secondary},
          {"onSecondary", onSecondary},
          {"secondaryContainer", secondaryContainer},
          {"onSecondaryContainer", onSecondaryContainer},
          {"tertiary", tertiary},
          {"onTertiary", onTertiary},
          {"tertiaryContainer", tertiaryContainer},
          {"onTertiaryContainer", onTertiaryContainer},
          {"error", error},
          {"onError", onError},
          {"surface", surface},
          {"onSurface", onSurface},
          {"surfaceVariant", surfaceVariant},
          {"onSurfaceVariant", onSurfaceVariant},
          {"inverseSurface", inverseSurface},
          {"outline", outline},
          {"outlineVariant", outlineVariant},
          {"shadow", shadow}};
}

Calors::Calors(Brightness brightness) {
  theme_.brightness = brightness;
  theme_.scheme = ColorScheme::fromSeed(Color{kSeed}, brightness);
  // Hover: the text colour at 4 % over the surface; cards: the surface.
  theme_.hover = theme_.scheme.onSurface.withAlpha(0.04);
  theme_.card = theme_.scheme.surface;
}

// Both sets are computed once, on the first call, whichever mode is asked for. The references stay
// valid until the process exits.
const Calors& Calors::forBrightness(Brightness brightness) {
  static const Calors light(Brightness::light);
  static const Calors dark(Brightness::dark);
  return brightness == Brightness::dark ? dark : light;
}

const Calors& Calors::current() { return forBrightness(gCurrentMode); }
Brightness Calors::currentMode() { return gCurrentMode; }
void Calors::setCurrentMode(Brightness mode) { gCurrentMode = mode; }

Color Calors::callScreenBackground() const { return dark() ? scheme().primaryContainer : scheme().primary; }

Color Calors::callScreenContainers() const {
  // The light colour is half grey, half primary and stays slightly see-through: opacity 0.9 is
  // alpha 230, and mixed with 255 it gives 243.
  return dark() ? scheme().onPrimary.withAlpha(0.95)
                : Color::lerp(Color{0xFF9E9E9E}, scheme().primary.withAlpha(0.9), 0.5);
}

Color Calors::callScreenContainerText() const {
  return dark() ? scheme().onSecondaryContainer : Color{0xFFFFFFFF};
}

Color Calors::topAppBarWithCalls() const { return dark() ? scheme().onPrimary : scheme().inversePrimary; }

Color Calors::dialpadBackground() const {
  // Mixing 24 % of black into the dark colour takes a channel of 100 to 76. The buttons below use
  // 38 %, which gives 62, so they are darker than the pad.
  return dark() ? Color::lerp(scheme().onSecondary, scheme().shadow, 0.24) : theme_.hover;
}

Color Calors::dialpadStdBtnBackground() const {
  return dark() ? Color::lerp(scheme().onSecondary, scheme().shadow, 0.38) : theme_.card;
}

Color Calors::dialpadHelp() const {
  return dark() ? Color::lerp(scheme().tertiaryContainer, Color{0xFFFFFFFF}, 0.3) : scheme().tertiary;
}

Color Calors::dialpadBackspace() const {
  return dark() ? Color::lerp(scheme().tertiary, scheme().onPrimary, 0.5) : scheme().primary;
}

// This colour and the cv ones below are fixed for each mode and do not follow the seed.
Color Calors::dialpadGreenBtn() const { return Color{dark() ? 0xFF1B5E20u : 0xFF4CAF50u}; }
Color Calors::cvSecondaryText() const { return Color{dark() ? 0xFF8794A0u : 0xFF6B7682u}; }
Color Calors::cvNameOld() const { return Color{dark() ? 0xFFAEB8C1u : 0xFF5A6470u}; }
Color Calors::cvNameNew() const { return Color{dark() ? 0xFFF0F4F7u : 0xFF1D2733u}; }
Color Calors::cvCardOld() const { return Color{dark() ? 0xFF18222Cu : 0xFFFFFFFFu}; }
Color Calors::cvCardNew() const { return Color{dark() ? 0xFF1B2A37u : 0xFFF1F7FDu}; }
Color Calors::cvAccent() const { return Color{dark() ? 0xFF3D92CFu : 0xFF2F86C9u}; }

// css() defines a named colour for each entry. A name with arguments must have the form name(bool)
// or name(bool,bool), without spaces, because cssName there takes it apart as text.
std::vector<std::pair<std::string, Color>> Calors::namedColors() const {
  return {{"plainTitleOnNone", plainTitleOnNone()},
          {"coloredTitleOnNone", coloredTitleOnNone()},
          {"titleOnContainer", titleOnContainer()},
          {"menuText", menuText()},
          {"menuTextDisabled", menuTextDisabled()},
          {"menuTextD(false)", menuTextD(false)},
          {"menuTextD(true)", menuTextD(true)},
          {"menuTextSD(false,false)", menuTextSD(false, false)},
          {"menuTextSD(false,true)", menuTextSD(false, true)},
          {"menuTextSD(true,false)", menuTextSD(true, false)},
          {"menuTextSD(true,true)", menuTextSD(true, true)},
          {"callScreenBackground", callScreenBackground()},
          {"callScreenContainers", callScreenContainers()},
          {"callScreenContainerText", callScreenContainerText()},
          {"topAppBarWithCalls", topAppBarWithCalls()},
          {"topAppBarIdle", topAppBarIdle()},
          {"ornamentOff", ornamentOff()},
          {"ornamentDisabled", ornamentDisabled()},
          {"dialpadBackground", dialpadBackground()},
          {"dialpadStdBtnText", dialpadStdBtnText()},
          {"dialpadStdBtnBackground", dialpadStdBtnBackground()},
          {"dialpadHelp", dialpadHelp()},
          {"dialpadBackspace", dialpadBackspace()},
          {"dialpadGreenBtn", dialpadGreenBtn()},
          {"cvSecondaryText", cvSecondaryText()},
          {"cvNameOld", cvNameOld()},
          {"cvNameNew", cvNameNew()},
          {"cvCardOld", cvCardOld()},
          {"cvCardNew", cvCardNew()},
          {"cvAccent", cvAccent()}};
}

std::string Calors::css() const {
  auto cssName = [](std::string name) {
    // "menuTextSD(true,false)" -> "menuTextSD_selected_enabled"
    auto open = name.find('(');
    if (open == std::string::npos) return name;
    // The 2 stands for the parentheses: "menuTextD(true)" has 15 characters with '(' at 9, which
    // leaves the 4 of "true" and gives "menuTextD_disabled".
    std::string args = name.substr(open + 1, name.size() - open - 2);
    std::string base = name.substr(0, open);
    auto comma = args.find(',');
    if (comma == std::string::npos) return base + (args == "true" ? "_disabled" : "_enabled");
    return base + (args.substr(0, comma) == "true" ? "_selected" : "_unselected") +
           (args.substr(comma + 1) == "true" ? "_disabled" : "_enabled");
  };
  std::string out;
  for (const auto& [name, color] : namedColors()) out += "@define-color " + cssName(name) + " " + color.css() + ";\n";
  for (const auto& [name, color] : scheme().roles()) out += "@define-color scheme_" + name + " " + color.css() + ";\n";
  out +=
      "window, .background { background-color: @scheme_surface; color: @scheme_onSurface; }\n"
      ".splash { background-color: @scheme_surface; }\n"
      ".toast { background-color: @scheme_inverseSurface; color: @scheme_surface; border-radius: 6px; "
      "padding: 8px 16px; }\n"
      ".dialog-layer { background-color: alpha(@scheme_shadow, 0.4); }\n"
      ".dialog-card { background-color: @scheme_surface; border-radius: 8px; padding: 16px; }\n"
      ".dialog-progress { color: @scheme_primary; }\n"
      ".placeholder { color: @menuTextDisabled; }\n"
      ".warning-text { color: @scheme_error; }\n"
      ".error-box { background-color: @scheme_error; padding: 8px 12px; }\n"
      ".error-box, .error-box label, .error-box button { color: @scheme_onError; }\n";
  return out;
}

// The callback holds a plain pointer to this object, so stopThemeListening() must run before the
// object is gone. Both must use the same key pair, or the entry is not found again.
void ThemeListening::initThemeListening() {
  listening_ = true;
  LiveConfig::instance().registerVoidFor({this, 0x7e3e}, [this] { onThemeChanged(); },
                                         {static_cast<int>(LiveCfgChange::useDarkMode)});
}

void ThemeListening::stopThemeListening() {
  // Makes a second call, or one without a start before it, do nothing.
  if (!listening_) return;
  listening_ = false;
  LiveConfig::instance().deregister({this, 0x7e3e});
}
