#pragma once
// Text that stays readable on a coloured button: the contrast ratio of two
// colours as WCAG defines it (relative luminances, 1 to 21), and the text
// colour to use on a background.
#include "ui/app_colors.h"

namespace elements {

// Normal-size text needs at least this ratio to its background.
constexpr double kReadableContrast = 4.5;

double contrastRatio(Color a, Color b);

// `preferred` when it reaches kReadableContrast on `background`, else the
// scheme's onSurface or surface, whichever contrasts more.
Color readableTextOn(Color background, Color preferred, const ColorScheme& scheme);

}  // namespace elements
