#pragma once
// The two themes and the named colours of the screens. Both themes come
// from one seed colour through a tonal palette of our own (CIE L*C*h*:
// each palette keeps a hue and a chroma, a role picks a tone = L*); the
// role-to-tone table is in docs/ui.md. Calors::current() is the dark
// instance while the desktop is dark, else the light one (light until the
// root view first looks). Views read colours when they draw, and views
// that must redraw on a switch use ThemeListening.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Color {
  uint32_t argb = 0xFF000000;

  int alpha() const { return static_cast<int>(argb >> 24); }
  int red() const { return static_cast<int>((argb >> 16) & 0xFF); }
  int green() const { return static_cast<int>((argb >> 8) & 0xFF); }
  int blue() const { return static_cast<int>(argb & 0xFF); }
  // The colour with its opacity replaced by `opacity` (0..1).
  Color withAlpha(double opacity) const;
  // Channel-wise interpolation, alpha included; t = 0 gives a.
  static Color lerp(Color a, Color b, double t);
  // "#rrggbb", or "rgba(r,g,b,a)" when not opaque.
  std::string css() const;
  bool operator==(const Color&) const = default;
};

enum class Brightness { light, dark };

struct ColorScheme {
  Color primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
  Color secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Color tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Color error, onError;
  Color surface, onSurface, surfaceVariant, onSurfaceVariant, inverseSurface;
  Color outline, outlineVariant, shadow;

  static ColorScheme fromSeed(Color seed, Brightness brightness);
  // (role, colour) in declaration order.
  std::vector<std::pair<std::string, Color>> roles() const;
};

struct Theme {
  Brightness brightness = Brightness::light;
  ColorScheme scheme;
  Color hover;  // pointer over an item
  Color card;   // card and button faces
};

// A colour of a tonal palette: hue and chroma of `key`, lightness `tone`
// (0..100), chroma lowered until the colour fits sRGB.
Color toneOf(Color key, double tone);

class Calors {
 public:
  static constexpr uint32_t kSeed = 0xFF00709E;

  // The instance of the current brightness.
  static const Calors& current();
  static const Calors& forBrightness(Brightness brightness);
  static const Theme& lightTheme() { return forBrightness(Brightness::light).theme_; }
  static const Theme& darkTheme() { return forBrightness(Brightness::dark).theme_; }
  // The desktop's brightness as the root view last saw it (main worker).
  static Brightness currentMode();
  static void setCurrentMode(Brightness mode);

  const Theme& theme() const { return theme_; }
  const ColorScheme& scheme() const { return theme_.scheme; }

  Color plainTitleOnNone() const { return scheme().onSurface; }
  Color coloredTitleOnNone() const { return scheme().primary; }
  Color titleOnContainer() const { return scheme().onPrimaryContainer; }
  Color menuText() const { return scheme().onSurfaceVariant; }
  Color menuTextDisabled() const { return scheme().outlineVariant; }
  Color menuTextD(bool disabled) const { return disabled ? menuTextDisabled() : menuText(); }
  Color menuTextSD(bool selected, bool disabled) const { return selected ? scheme().primary : menuTextD(disabled); }
  Color callScreenBackground() const;
  Color callScreenContainers() const;
  Color callScreenContainerText() const;
  Color topAppBarWithCalls() const;
  Color topAppBarIdle() const { return scheme().primaryContainer; }
  Color ornamentOff() const { return scheme().secondary; }
  Color ornamentDisabled() const { return scheme().secondary.withAlpha(0.5); }
  Color dialpadBackground() const;
  Color dialpadStdBtnText() const { return scheme().onSurfaceVariant; }
  Color dialpadStdBtnBackground() const;
  Color dialpadHelp() const;
  Color dialpadBackspace() const;
  Color dialpadGreenBtn() const;
  Color cvSecondaryText() const;
  Color cvNameOld() const;
  Color cvNameNew() const;
  Color cvCardOld() const;
  Color cvCardNew() const;
  Color cvAccent() const;

  // Every named colour, in the documented order; the two with arguments
  // appear with their arguments in the name ("menuTextD(true)").
  std::vector<std::pair<std::string, Color>> namedColors() const;
  // GTK CSS: one "@define-color" per named colour (arguments spelled
  // "menuTextD_disabled", "menuTextSD_selected" ...) and per scheme role
  // ("scheme_primary"), then the base rules that use them.
  std::string css() const;

 private:
  explicit Calors(Brightness brightness);
  bool dark() const { return theme_.brightness == Brightness::dark; }
  Theme theme_;
};

// A view that redraws when the application switches between light and
// dark. Call initThemeListening() when built and stopThemeListening() when
// destroyed (the destructor does it too).
class ThemeListening {
 public:
  virtual ~ThemeListening() { stopThemeListening(); }

 protected:
  void initThemeListening();
  void stopThemeListening();
  // Runs on every light or dark switch while listening.
  virtual void onThemeChanged() = 0;

 private:
  bool listening_ = false;
};
