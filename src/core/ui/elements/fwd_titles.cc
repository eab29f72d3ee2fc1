/*
 * Picks the localized wording for a forwarding kind; a value outside the three kinds gives an
 * empty string.
 */
#include "ui/elements/fwd_titles.h"

std::string fwdTitle(feature_handling::FwdType type, const S& texts) {
  using feature_handling::FwdType;
  switch (type) {
    case FwdType::immediate: return texts.callForwardingImmediate();
    case FwdType::busy: return texts.callForwardingOnBusy();
    case FwdType::timeout: return texts.callForwardingOnNoAnswer();
  }
  return "";
}
