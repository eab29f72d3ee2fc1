#pragma once
// The information bar at the top of the call screen: one line with the
// caller (or the group the call came through, or "Conference"), the state
// icon, the duration and the expand button; expanded, a table of the call's
// state and parties below it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/call_screens/call_state_mixin.h"
#include "ui/view_context.h"

namespace call_screens {

// One row of the table: the label (with its two trailing spaces where it
// has them) and one value line per text.
struct InfoRow {
  std::string label;
  std::vector<std::string> values;
  bool operator==(const InfoRow&) const = default;
};

enum class TopAreaChange { redraw };

class ExpandableTopAreaModel : public Notifier<ChangeEvent<TopAreaChange>> {
 public:
  // `collapse`: the call screen's deflateBubbles. Follows both calls.
  ExpandableTopAreaModel(ViewContext& context, std::function<void()> collapse, bool startExpanded,
                         UiCallPtr mainCall, UiCallPtr secondCall);

  // A rebuild of the call screen: new calls; the expanded flag follows the
  // start value only when that value changed.
  void update(std::function<void()> collapse, bool startExpanded, UiCallPtr mainCall, UiCallPtr secondCall);

  bool expanded() const { return expanded_; }
  const UiCallPtr& mainCall() const { return mainCall_; }
  // The expand button: flips, then collapses the screen.
  void pressExpand();

  std::string caller() const;
  std::optional<std::string> incomingGroup() const;
  // The table; empty without a main call.
  std::vector<InfoRow> rows() const;

 private:
  void redraw() { notify({TopAreaChange::redraw}); }
  std::vector<std::string> viaValue(const pj::NamedUri& via) const;

  ViewContext& context_;
  std::function<void()> collapse_;
  bool startExpanded_;
  bool expanded_ = false;
  UiCallPtr mainCall_;
  UiCallPtr secondCall_;
  CallStateMixin mixin_;
};

}  // namespace call_screens
