#pragma once
#include "softphone_core_entry.h"

// The application's entry on the main worker. It takes no arguments of its
// own: the runner's entry arguments are accepted and not used.
void appMain(const CoreHost& host);
