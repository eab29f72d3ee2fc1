#pragma once
// The texts of desktop notices in the worker's language: the notifications
// area owns them; the start-up hands them over in its late steps.
#include "notifications/interface.h"
#include "notifications/notification.h"

using notifications::getWithLocale;
using notifications::LocalizedMessages;
