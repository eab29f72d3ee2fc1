#pragma once
// Fills the main worker's ScreenRegistry with every screen, slot and home
// view this build has. Called once before the root view is built; each
// screen adds one line here.
void registerViews();
