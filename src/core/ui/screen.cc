/*
 * Prefixes the enum's name with "placeholder.", as in placeholder.pbx.
 */
#include "ui/screen.h"

std::string placeholderName(Screen screen) { return "placeholder." + enumName(screen); }
