/*
 * Keeps one shared clipboard reader per thread, null until install supplies one; installing again
 * replaces it.
 */
#include "ui/dial_screen/clipboard_access.h"

namespace {
thread_local std::shared_ptr<ClipboardAccess> tCurrent;
}

std::shared_ptr<ClipboardAccess> ClipboardAccess::current() { return tCurrent; }
void ClipboardAccess::install(std::shared_ptr<ClipboardAccess> access) { tCurrent = std::move(access); }
