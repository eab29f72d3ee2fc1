#pragma once
// What a screen reader announces for the buttons on the screen.
#include <string>
#include <vector>

// The mapped buttons of every window that show only an icon (an icon-font
// ligature, a picture, a drawn glyph) and whose accessible name is empty or
// the icon's ligature ("call_end"): "<widget name> \"<accessible name>\"".
std::vector<std::string> iconButtonsWithoutReadableName();

// Every mapped button, switch and text field of every window that a screen
// reader cannot announce by words of the program's language:
// "<widget name> \"<accessible name>\": <why>". A control is read by its
// accessible name, or by a label tied to it (switches, fields). Faults: no
// name; an icon-font ligature or an icon name ("system-search-symbolic"); a
// name with line breaks or padded with blanks ("1\n "); and, under German or
// Greek, an English name (a text of the English table, or the toolkit's
// English icon words such as "Back" or "Information") that the language's
// own table does not have. Icons of fields and pictures are checked for
// English and icon names too.
std::vector<std::string> controlsWithoutReadableName();
