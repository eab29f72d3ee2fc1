#pragma once
// Short banners at the bottom of the window. A text already waiting or
// shown is not queued again; banners show one at a time, in the order
// asked (the window's banner queue, ViewContext::queueBanner).
#include <set>
#include <string>

#include "ui/view_context.h"

namespace elements {

// Without a context, or when the asking view is gone, the toast is dropped
// (FINEST "not toasting <text>, invalid context" on "toast").
void makeToast(ViewContext* context, const std::string& text, int seconds = 4);

// The texts whose banners have not closed yet (main worker).
const std::set<std::string>& pendingToastBanners();

}  // namespace elements
