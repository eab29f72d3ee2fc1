#pragma once
// The assets folder of this build (the program runs without installation).
// SOFTPHONE_DEFAULT_ASSETS_DIR names this array; its text is defined once, in
// a source the build generates, not on every compile line: a clone's own path
// there would make every object differ from another clone's, and a clone in
// another folder would miss the compiler cache. The build includes this
// header in the sources that may use the name (-include, or the tests'
// precompiled header).
extern const char softphone_default_assets_dir[];
