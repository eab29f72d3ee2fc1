/*
 * Computes contrast from linearised sRGB channels and picks a text colour by it; the preferred
 * colour wins once it is readable, even if a scheme colour would contrast more.
 */
#include "ui/elements/color_contrast.h"

#include <algorithm>
#include <cmath>

namespace elements {
namespace {

double linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Color c) { return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue()); }

}  // namespace

double contrastRatio(Color a, Color b) {
  const double la = luminance(a), lb = luminance(b);
  // The lighter colour goes on top, so argument order does not matter; white and black give 1.05 /
  // 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color readableTextOn(Color background, Color preferred, const ColorScheme& scheme) {
  if (contrastRatio(preferred, background) >= kReadableContrast) return preferred;
  // A tie goes to onSurface.
  return contrastRatio(scheme.onSurface, background) >= contrastRatio(scheme.surface, background) ? scheme.onSurface
                                                                                                     : scheme.surface;
}

}  // namespace elements
