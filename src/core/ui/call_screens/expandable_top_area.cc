/*
 * Works out what the information bar says about one call or a conference. The caller line, the
 * group and the table are read from the calls each time they are asked for, so a change needs only
 * a redraw. Call events reach redraw through the mixin, while update and pressExpand call it
 * themselves. A second call means a conference, for which details of a single party are left out.
 */
#include "ui/call_screens/expandable_top_area.h"

#include "l10n/s.h"
#include "pj/call_services.h"
#include "pj/sip_enums.h"

namespace call_screens {

ExpandableTopAreaModel::ExpandableTopAreaModel(ViewContext& context, std::function<void()> collapse,
                                               bool startExpanded, UiCallPtr mainCall, UiCallPtr secondCall)
    : context_(context),
      collapse_(std::move(collapse)),
      startExpanded_(startExpanded),
      expanded_(startExpanded),
      mainCall_(std::move(mainCall)),
      secondCall_(std::move(secondCall)),
      mixin_(context, [this] { redraw(); }) {
  mixin_.registerStateCallBacks(mainCall_, secondCall_);
}

void ExpandableTopAreaModel::update(std::function<void()> collapse, bool startExpanded, UiCallPtr mainCall,
                                    UiCallPtr secondCall) {
  collapse_ = std::move(collapse);
  mainCall_ = std::move(mainCall);
  secondCall_ = std::move(secondCall);
  // Compared with the last start value and not with expanded_, so a bar the user has collapsed
  // after opening with true stays collapsed when the next rebuild passes true again.
  if (startExpanded != startExpanded_) {
    startExpanded_ = startExpanded;
    expanded_ = startExpanded;
  }
  redraw();
}

void ExpandableTopAreaModel::pressExpand() {
  if (!context_.mounted()) return;
  expanded_ = !expanded_;
  redraw();
  if (collapse_) collapse_();
}

std::string ExpandableTopAreaModel::caller() const {
  const S& texts = context_.texts();
  if (secondCall_) return texts.conferenceTitle();
  if (!mainCall_) return texts.callRecStateUnknown();
  if (mainCall_->remoteInfo.anonymous) return texts.anonymousCall();
  std::string name = mainCall_->remoteInfo.getPuiName();
  return name.empty() ? texts.callRecStateUnknown() : name;
}

std::optional<std::string> ExpandableTopAreaModel::incomingGroup() const {
  if (!mainCall_ || !mainCall_->group || secondCall_) return std::nullopt;
  if (mainCall_->callData.direction == Direction::outgoing) return std::nullopt;
  const auto& group = *mainCall_->group;
  // A group whose display name is already the caller line would only repeat it.
  if (group.displayName && *group.displayName == caller()) return std::nullopt;
  return group.puiName();
}

// Describes the redirecting party by its contact's name and primary number, joined by a comma. A
// missing or empty part is skipped without leaving a stray comma, and with no contact or no usable
// part the URI's own text is shown.
std::vector<std::string> ExpandableTopAreaModel::viaValue(const pj::NamedUri& via) const {
  std::string number = via.simplePuiNr();
  if (number == "anonymous") return {context_.texts().anonymousCallNr()};
  std::string text;
  if (auto contact = pj::CallServices::instance().contacts->getContactByNumber(number)) {
    for (const auto& part : {contact->getTheName(), contact->primaryNumber()}) {
      if (!part || part->empty()) continue;
      if (!text.empty()) text += ", ";
      text += *part;
    }
  }
  return {text.empty() ? via.puiName() : text};
}

std::vector<InfoRow> ExpandableTopAreaModel::rows() const {
  std::vector<InfoRow> rows;
  if (!mainCall_) return rows;
  const S& texts = context_.texts();
  rows.push_back({texts.callState(), {pj::callStateText(mainCall_->state(), texts)}});
  if (secondCall_) {
    // Puts the lines of one party on a single line, so the conference row has exactly one value
    // line for each call.
    auto joined = [](const std::vector<std::string>& lines) {
      std::string text;
      for (const auto& line : lines) text += (text.empty() ? "" : " ") + line;
      return text;
    };
    rows.push_back({texts.labelRemotes() + "  ", {joined(mainCall_->puiNameAndNr()), joined(secondCall_->puiNameAndNr())}});
    // A conference ends here with two rows: redirection, group and exchange belong to a single
    // call.
    return rows;
  }
  const auto& remote = mainCall_->remoteInfo;
  rows.push_back({texts.labelRemote() + "  ",
                  remote.anonymous ? std::vector<std::string>{texts.anonymousCall()} : remote.getPuiNameAndNr()});
  if (auto via = mainCall_->via()) rows.push_back({texts.redirectedVia() + "  ", viaValue(*via)});
  if (auto group = incomingGroup()) rows.push_back({texts.group() + "  ", {*group}});
  if (mainCall_->exchange) rows.push_back({texts.exchange() + "  ", {mainCall_->exchange->puiName()}});
  return rows;
}

}  // namespace call_screens
