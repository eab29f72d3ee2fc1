#pragma once
// The factory reset's confirmation dialog: asks (S.yes / S.no, not closed by
// a click beside it or Escape), then shows S.performingFactoryReset with a
// progress indicator and no buttons until the reset completes, closes and
// calls `startSetup`. Opened while a reset runs, it follows that reset and
// closes at its end without calling `startSetup`.
#include <functional>
#include <memory>

#include "ui/factory_reset/factory_reset.h"
#include "ui/view_context.h"

// `alive` expires when `context` goes; nothing is shown or called after.
void openFactoryResetDialog(ViewContext& context, std::weak_ptr<bool> alive, std::function<void()> startSetup,
                            FactoryResetSteps steps = FactoryResetSteps::app());
