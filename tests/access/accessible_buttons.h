#pragma once
// What a screen reader announces for the buttons on the screen.
#include <string>
#include <vector>

// The mapped buttons of every window that show only an icon (an icon-font
// ligature, a picture, a drawn glyph) and whose accessible name is empty or
// the icon's ligature ("call_end"): "<widget name> \"<accessible name>\"".
std::vector<std::string> iconButtonsWithoutReadableName();
