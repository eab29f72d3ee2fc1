/*
 * Turns a contact and a filter into one dialable row and keeps that row in step with presence. The
 * number is chosen once, on construction, while the presence watch follows the contact's primary
 * number, which can differ from the shown one. A change event goes through repaint, which reads
 * the status, steps the shared bell counter when ringing starts or stops, and notifies the views
 * if the status differs. Display and press work from the stored status, so a press on a ringing
 * row becomes a pickup.
 */
#include "ui/contacts/phone_number_model.h"

#include <algorithm>
#include <cmath>

#include "l10n/s.h"
#include "logging/logger.h"
#include "runtime/clock.h"

namespace contacts_page {

using contacts::Contact;
using contacts::PhoneNumberList;
using contacts::PhoneNumberPtr;

namespace {

const logging::Logger kLog("PhoneNumberWidget");

std::optional<std::string> attribute(const Json& element, const char* name) {
  auto it = element.find(name);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The part before the underscore: de_CH gives de. Without an underscore find returns npos and the
// whole name is kept.
std::string language() {
  std::string locale = S::currentLocaleName();
  return locale.substr(0, locale.find('_'));
}

}  // namespace

std::optional<std::string> mkReplacesHeader(const std::optional<std::string>& callId,
                                            const std::optional<std::string>& localTag,
                                            const std::optional<std::string>& remoteTag) {
  if (!callId || callId->empty()) return std::nullopt;
  std::string header = *callId;
  // An empty tag counts as absent. Call id abc with local tag 1 and remote tag 2 gives
  // abc;to-tag=2;from-tag=1.
  if (remoteTag && !remoteTag->empty()) header += ";to-tag=" + *remoteTag;
  if (localTag && !localTag->empty()) header += ";from-tag=" + *localTag;
  return header;
}

std::optional<std::string> replacesFromDialog(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto info = body->find("dialog-info");
  if (info == body->end() || !info->is_object()) return std::nullopt;
  auto dialog = info->find("dialog");
  // A list holds several dialogs: which one rings is not known.
  if (dialog == info->end() || !dialog->is_object()) return std::nullopt;
  return mkReplacesHeader(attribute(*dialog, "@call-id"), attribute(*dialog, "@local-tag"),
                          attribute(*dialog, "@remote-tag"));
}

PhoneNumberPtr choosePhoneNumber(const Contact& contact, const std::string& filter, bool restricted) {
  PhoneNumberList callable = contact.getCallableNumbers();
  if (callable.empty()) return nullptr;
  for (const auto& number : callable) {
    // The fallback below ignores this test: a contact without a number for messages still shows
    // its first callable one.
    if (restricted && !number->canMessage()) continue;
    if (filter.empty()) return number;
    // Matching against a list of one ties a hit to this number, so the callable order decides
    // between several hits.
    PhoneNumberList one{number};
    if (Contact::findMatchingPhoneNr(filter, one, nullptr, false, nullptr, false)) return number;
  }
  return callable.front();
}

double BellAnimation::valueAt(std::int64_t nowMillis) const {
  const double elapsed = static_cast<double>(std::max<std::int64_t>(0, nowMillis - since_)) / kPeriodMs;
  if (swinging()) {
    // Forth and back, starting forward from where the bells were.
    const double phase = std::fmod(from_ + elapsed, 2.0);
    // With from_ at 0.4 and 1080 ms gone, elapsed is 0.9 and the phase 1.3, which folds back to
    // 0.7.
    return phase <= 1.0 ? phase : 2.0 - phase;
  }
  // Bells already at rest stay there; this also keeps the division below away from zero.
  if (from_ <= 0) return 0;
  // The rest of the way takes its share of the period.
  const double done = std::min(1.0, elapsed / from_);
  const double eased = 1.0 - (1.0 - done) * (1.0 - done);
  return from_ * (1.0 - eased);
}

bool BellAnimation::movingAt(std::int64_t nowMillis) const {
  return swinging() || valueAt(nowMillis) > 0;
}

void BellAnimation::requestAnimation(bool ringing) {
  int before = counter_;
  const std::int64_t now = rt::nowMillis();
  // Read before the counter changes, because valueAt picks swinging or resting by the counter.
  const double position = valueAt(now);
  counter_ = ringing ? counter_ + 1 : std::max(0, counter_ - 1);
  // The motion restarts when the count passes between 0 and 1. A second ringing row, 1 to 2,
  // leaves since_ and from_ alone, so the bells do not jump.
  if ((before >= 1) != (counter_ >= 1)) {
    since_ = now;
    from_ = position;
  }
  kLog.fine("changing animation animators before: " + std::to_string(before) + ", now: " + std::to_string(counter_));
  if (before != counter_) notify({counter_});
}

PhoneNumberModel::PhoneNumberModel(contacts::ContactPtr contact, std::string filter, bool selectionMode,
                                   bool restricted, std::shared_ptr<PagePresence> presence,
                                   std::shared_ptr<BellAnimation> bell, DialAction dial, const S& texts)
    : contact_(std::move(contact)),
      filter_(std::move(filter)),
      selectionMode_(selectionMode),
      presence_(std::move(presence)),
      bell_(std::move(bell)),
      dial_(std::move(dial)),
      texts_(texts) {
  shown_ = choosePhoneNumber(*contact_, filter_, restricted);
  // Has to be set before subscribe, which watches this number.
  primary_ = contact_->primaryNumber();
  subscribe();
}

PhoneNumberModel::~PhoneNumberModel() {
  unsubscribe();
  // Gives back this row's share of the bell counter, or the bells would keep swinging for a row
  // that is gone.
  if (status_ && status_->ringing && bell_) bell_->requestAnimation(false);
}

void PhoneNumberModel::subscribe() {
  if (selectionMode_ || !primary_ || primary_->empty() || !presence_) return;
  presence_->watch({this}, *primary_, [this] { repaint(); });
  watching_ = true;
  // Watching reports later changes; the state at this moment has to be read once.
  status_ = refreshStatus();
}

void PhoneNumberModel::unsubscribe() {
  if (watching_ && presence_) presence_->unwatch({this});
  watching_ = false;
}

void PhoneNumberModel::resubscribe() {
  unsubscribe();
  subscribe();
}

// Steps the bell by comparing with status_, which it leaves as it is. The caller has to store the
// result there, or the next call counts the same change again.
std::optional<contacts::Status> PhoneNumberModel::refreshStatus() {
  bool oldRinging = status_ && status_->ringing;
  std::optional<contacts::Status> next;
  if (primary_ && !primary_->empty() && presence_) next = presence_->statusFor(*primary_, language());
  bool newRinging = next && next->ringing;
  if (newRinging != oldRinging && bell_) bell_->requestAnimation(newRinging);
  return next;
}

void PhoneNumberModel::repaint() {
  auto next = refreshStatus();
  // The has_value test comes first so that status_ is dereferenced when both sides hold a status.
  bool same = next.has_value() == status_.has_value() &&
              (!next || (next->color == status_->color && next->primary == status_->primary &&
                         next->text == status_->text && next->ringing == status_->ringing));
  status_ = std::move(next);
  if (!same) notify({0});
}

RowDisplay PhoneNumberModel::display() const {
  RowDisplay row;
  if (!shown_) return row;
  // Status wording wins over the number's own label and digits; a status without text falls
  // through to the number.
  auto primary = status_ ? status_->getPrimary(texts_) : std::nullopt;
  row.title = primary ? *primary : shown_->getLabel(texts_);
  auto statusText = status_ ? status_->getText(texts_) : std::nullopt;
  if (statusText && !statusText->empty()) {
    row.text = {{*statusText, false}};
  } else if (shown_->number) {
    if (filter_.empty()) {
      row.text = {{*shown_->number, false}};
    } else {
      row.text = markSearchedNumber(shown_->analyzedNumber().getNumberForPartialMatchUi(), filter_);
    }
  }
  // Selection mode takes no subscription, so its rows have no status and carry the message icon.
  if (selectionMode_) {
    row.icon = RowIcon::message;
  } else if (status_ && status_->ringing && bell_) {
    row.icon = RowIcon::bell;
    row.color = kBellColor;
  } else {
    row.icon = RowIcon::call;
    if (status_) row.color = status_->color;
  }
  return row;
}

DialRequest PhoneNumberModel::pressRequest() const {
  DialRequest request;
  request.contact = contact_;
  if (shown_) request.number = shown_->number;
  // The status belongs to the primary number: a pickup goes there, with the
  // header of its own dialog.
  if (!selectionMode_ && status_ && status_->ringing && primary_ && presence_) {
    request.number = primary_;
    if (auto header = replacesFromDialog(presence_->lastDlgXml(*primary_))) request.headers["Replaces"] = {*header};
  }
  return request;
}

rt::Task<void> PhoneNumberModel::press() {
  if (!dial_) return rt::Task<void>::done();
  return dial_(pressRequest());
}

}  // namespace contacts_page
