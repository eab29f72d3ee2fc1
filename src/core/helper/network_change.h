#pragma once
// A listener of network changes: (disconnected, noticed, initial). After an
// applied change, a listener that answers true is removed.
#include <functional>

using NetworkChangeCallback = std::function<bool(bool disconnected, bool noticed, bool initial)>;
