/*
 * Queues a banner unless the same text is still pending on the calling thread; the banner's
 * callback removes the text, after which it can be queued again.
 */
#include "ui/elements/toast.h"

#include "logging/logger.h"

namespace elements {
namespace {

const logging::Logger kLog("toast");

std::set<std::string>& pending() {
  thread_local std::set<std::string> texts;
  return texts;
}

}  // namespace

const std::set<std::string>& pendingToastBanners() { return pending(); }

void makeToast(ViewContext* context, const std::string& text, int seconds) {
  if (!context || !context->mounted()) {
    kLog.finest("not toasting " + text + ", invalid context");
    return;
  }
  // insert() reports false for a text already in the set.
  if (!pending().insert(text).second) return;
  context->queueBanner(text, std::chrono::seconds(seconds), [text] { pending().erase(text); });
}

}  // namespace elements
