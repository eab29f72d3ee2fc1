#pragma once
// Whether the icons a screen shows exist.
#include <string>
#include <vector>

// The mapped icons of every window that name something that is not there,
// "<widget name>: <what>": a picture left empty at its size (its file could
// not be loaded), an icon name the icon theme does not have, and an icon
// font's ligature the font does not have (drawn as its letters).
std::vector<std::string> missingIcons();
