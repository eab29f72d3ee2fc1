#pragma once
// UUID texts in the usual lower-case 8-4-4-4-12 form.
#include <string>

// Time-based (version 1): directory accounts and local contacts get one.
std::string newTimeUuid();
// Random (version 4): keys of map entries that carry no uuid of their own.
std::string newRandomUuid();
