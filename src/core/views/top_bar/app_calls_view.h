#pragma once
// The main worker's calls as the top bar and the sidebar count them: the
// call repository of call control, hidden calls left out.
#include <memory>

#include "contacts/nr_search.h"

namespace topbar {

std::shared_ptr<contacts::CallsView> appCallsView();

}  // namespace topbar
