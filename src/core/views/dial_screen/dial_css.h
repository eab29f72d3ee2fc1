#pragma once
// The dial screen's style classes, in the colours of the current theme
// (loaded for the screen; again after a light or dark switch).
void ensureDialCss();
