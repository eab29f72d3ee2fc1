/*
 * Leads the user from the question to the progress dialog and on to the setup. A yes starts the
 * reset and hands its task to showRunning(), which closes the dialog when the task is done; a
 * reset already under way skips the question.
 */
#include "ui/factory_reset/factory_reset_dialog.h"

#include "l10n/s.h"

namespace {

// The running stage; `afterwards` runs when the reset ends while it shows.
void showRunning(ViewContext& context, const std::weak_ptr<bool>& alive, rt::Task<void> reset,
                 std::function<void()> afterwards) {
  const S& texts = context.texts();
  DialogRequest busy;
  busy.title = texts.factoryResetTitle();
  busy.text = texts.performingFactoryReset();
  busy.dismissible = false;
  busy.busy = true;
  auto closer = std::make_shared<std::function<void()>>();
  // Shared by both callbacks: once the dialog has been answered or closed, the end of the reset
  // neither closes it again nor runs `afterwards`.
  auto shown = std::make_shared<bool>(true);
  busy.closer = closer;
  busy.onAnswer = [shown](std::optional<int>) { *shown = false; };
  // Shown before onDone() is registered, so the dialog exists when the completion looks for the
  // closer.
  context.showDialog(std::move(busy));
  reset.onDone([alive, closer, shown, afterwards = std::move(afterwards)] {
    if (!alive.lock() || !*shown) return;
    if (*closer) (*closer)();
    *shown = false;
    if (afterwards) afterwards();
  });
}

}  // namespace

void openFactoryResetDialog(ViewContext& context, std::weak_ptr<bool> alive, std::function<void()> startSetup,
                            FactoryResetSteps steps) {
  if (auto running = RunningFactoryReset::current()) {
    showRunning(context, alive, *running, nullptr);
    return;
  }
  const S& texts = context.texts();
  DialogRequest ask;
  ask.title = texts.factoryResetTitle();
  ask.text = texts.factoryResetMessage();
  ask.buttons = {texts.yes(), texts.no()};
  ask.buttonNames = {"factoryreset.yes", "factoryreset.no"};
  ask.dismissible = false;
  ask.escapeButton = 1;
  ask.onAnswer = [&context, alive, startSetup = std::move(startSetup), steps = std::move(steps)](
                     std::optional<int> answer) {
    // Index 0 is yes; no, Escape (button 1) and a dialog closed without an answer start nothing.
    if (answer != 0 || !alive.lock()) return;
    showRunning(context, alive, RunningFactoryReset::start(steps), startSetup);
  };
  context.showDialog(std::move(ask));
}
