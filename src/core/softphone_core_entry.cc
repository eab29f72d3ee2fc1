/*
 * Passes the runner's host to appMain() by reference; it must not be null.
 */
#include "softphone_core_entry.h"

#include "app/app_main.h"

extern "C" void softphone_core_entry(const CoreHost* host) { appMain(*host); }
