#pragma once
// The words for a kind of call forwarding: the settings tiles' headings and
// the names of the forwarding fields for screen readers.
#include <string>

#include "feature_handling/fwd_type.h"
#include "l10n/s.h"

std::string fwdTitle(feature_handling::FwdType type, const S& texts);
