#pragma once
// What the main page hands the dialling screen, per worker: its dial
// operation, the tab to open, the number for the field and the contacts.
// The main page sets them before it shows the screen; what it leaves unset
// has a default: dialling through call control (or the pending number
// selection), the tab stored last, an empty field, the contacts manager.
#include <memory>
#include <optional>
#include <string>

#include "config/pui_settings.h"
#include "ui/dial_screen/dial_screen_model.h"

namespace dial_screen {

struct DialScreenInputs {
  DialOperation dial;
  std::optional<DialscreenTab> initialTab;
  std::optional<std::string> nrToDial;
  std::shared_ptr<DialContacts> contacts;
};

DialScreenInputs& dialScreenInputs();

// Completes a pending number selection with the target, else places the
// call through call control.
rt::Task<void> dialThroughCallControl(contacts::ChosenTarget target);

// The contacts as the screen sees them: the given ones, else the main
// worker's manager, else none at all.
std::shared_ptr<DialContacts> contactsForScreen(const DialScreenInputs& inputs);

}  // namespace dial_screen
