#pragma once
// What the window says about the secret service that keeps the settings'
// key (main worker): nothing while it answers; while its prompt waits for
// the user, that the settings wait for it; once it failed (none answered,
// the prompt was cancelled, the keyring stayed locked), that the settings
// cannot be saved, what to do, and "Try again". The secret service is asked
// again only then: never in a loop.
#include <memory>
#include <string>

#include "config/enum_names.h"
#include "helper/observe.h"
#include "l10n/s.h"

enum class KeyringNoticeChange { kind };

template <>
struct EnumInfo<KeyringNoticeChange> {
  static constexpr std::string_view typeName = "KeyringNoticeChange";
  static constexpr std::array<std::string_view, 1> names{"kind"};
};

using KeyringNoticeEvent = ChangeEvent<KeyringNoticeChange>;

class KeyringNoticeModel : public Notifier<KeyringNoticeEvent> {
 public:
  enum class Kind { none, waiting, unavailable };

  KeyringNoticeModel();
  ~KeyringNoticeModel();
  KeyringNoticeModel(const KeyringNoticeModel&) = delete;
  KeyringNoticeModel& operator=(const KeyringNoticeModel&) = delete;

  Kind kind() const { return kind_; }
  // The notice's text in `texts`' language; empty for none.
  std::string text(const S& texts) const;
  // The user acted: the secret service is asked again, and the workers move
  // to the stored settings once it answers.
  void tryAgain();

 private:
  void refresh();

  Kind kind_ = Kind::none;
  int listener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
