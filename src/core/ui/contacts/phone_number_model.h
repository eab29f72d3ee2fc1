#pragma once
// The number row of a contact card: which number to show for the filter,
// the busy-lamp and presence state of the contact's primary number, the
// ringing bell shared by the grid, and the pickup header ("Replaces") built
// from the last dialog NOTIFY. Main worker only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact.h"
#include "contacts/status_parser.h"
#include "helper/observe.h"
#include "ui/contacts/contacts_services.h"
#include "ui/elements/mark_searched_number.h"

namespace contacts_page {

// "callid;to-tag=<remote>;from-tag=<local>"; none without a call id.
std::optional<std::string> mkReplacesHeader(const std::optional<std::string>& callId,
                                            const std::optional<std::string>& localTag,
                                            const std::optional<std::string>& remoteTag);

// The header of a dialog body whose "dialog-info" holds a single "dialog".
std::optional<std::string> replacesFromDialog(const std::optional<Json>& body);

// The number a row shows: the first callable number (when restricted, one
// that can receive messages) that meets the filter; else the first callable
// number; none without callable numbers.
contacts::PhoneNumberPtr choosePhoneNumber(const contacts::Contact& contact, const std::string& filter,
                                           bool restricted);

// The grid's ringing counter and the one bell position all rows share:
// while a row rings the bells swing forth and back, 0 to 1 in 1200 ms; after
// the last one stops they come to rest at 0 (ease-out over the rest of the
// way). Times are the clock's milliseconds.
class BellAnimation : public Notifier<ChangeEvent<int>> {
 public:
  static constexpr int kPeriodMs = 1200;
  void requestAnimation(bool ringing);
  int ringingRows() const { return counter_; }
  bool swinging() const { return counter_ >= 1; }
  double valueAt(std::int64_t nowMillis) const;
  // Whether the bells still move (views draw frames only then).
  bool movingAt(std::int64_t nowMillis) const;

 private:
  int counter_ = 0;
  std::int64_t since_ = 0;  // start of the current motion
  double from_ = 0;         // the position at `since_`
};

enum class RowIcon { message, bell, call };

struct RowDisplay {
  std::string title;
  std::vector<MarkedSpan> text;
  RowIcon icon = RowIcon::call;
  // The status colour of the call icon; none: the theme's icon colour.
  std::optional<std::uint32_t> color;
};

class PhoneNumberModel : public Notifier<ChangeEvent<int>> {
 public:
  static constexpr std::uint32_t kBellColor = 0xFF4CAF50;

  PhoneNumberModel(contacts::ContactPtr contact, std::string filter, bool selectionMode, bool restricted,
                   std::shared_ptr<PagePresence> presence, std::shared_ptr<BellAnimation> bell, DialAction dial,
                   const S& texts);
  ~PhoneNumberModel() override;

  // None: the contact has no callable number (no row).
  contacts::PhoneNumberPtr shown() const { return shown_; }
  const std::optional<contacts::Status>& status() const { return status_; }
  const std::shared_ptr<BellAnimation>& bell() const { return bell_; }
  RowDisplay display() const;
  // The dial request the icon's press makes.
  DialRequest pressRequest() const;
  rt::Task<void> press();
  // Resubscribes (new configuration); the status is read again.
  void resubscribe();
  std::optional<contacts::Status> refreshStatus();

 private:
  void subscribe();
  void unsubscribe();
  void repaint();

  contacts::ContactPtr contact_;
  std::string filter_;
  bool selectionMode_;
  std::shared_ptr<PagePresence> presence_;
  std::shared_ptr<BellAnimation> bell_;
  DialAction dial_;
  const S& texts_;
  contacts::PhoneNumberPtr shown_;
  std::optional<std::string> primary_;
  std::optional<contacts::Status> status_;
  bool watching_ = false;
};

}  // namespace contacts_page
