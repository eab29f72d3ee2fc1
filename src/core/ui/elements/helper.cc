/*
 * Builds the shared dialogs and the tab title logic. A dialog function returns a task at once, and
 * the dialog's callback completes it later through a captured completer. For tabs, titleEntries
 * supplies the drop-down, chooseTabEntry passes the choice to the TabController, which notifies
 * its listeners, and checkedTitleIndex reads the index back for the title.
 */
#include "ui/elements/helper.h"

#include "l10n/s.h"

namespace elements {

const logging::Logger& helperLog() {
  static const logging::Logger log("Helper");
  return log;
}

rt::Task<bool> showConfirmationDialog(ViewContext& context, const std::string& title, const std::string& body) {
  rt::Completer<bool> answer;
  const S& s = context.texts();
  // The callback gets the position in the button list: 1 is the affirming button, while 0 and an
  // empty value (dismissed) both compare unequal and give false.
  DialogRequest request{title, body, {s.buttonCancelLabel(), s.buttonAffirmLabel()},
                        [answer](std::optional<int> chosen) { answer.complete(chosen == 1); }};
  context.showDialog(std::move(request));
  return answer.task();
}

rt::Task<std::optional<std::string>> showTxtEditDialog(ViewContext& context, const std::string& title) {
  rt::Completer<std::optional<std::string>> answer;
  const S& s = context.texts();
  // The dialog and the callback share this field, so the callback reads the text as it stands when
  // the dialog closes.
  auto field = std::make_shared<DialogField>();
  field->hint = title;
  // Must match the affirming button's position in the list below, so that Enter counts as
  // confirming.
  field->submitButton = 1;
  DialogRequest request{title, "", {s.buttonCancelLabel(), s.buttonAffirmLabel()},
                        [answer, field](std::optional<int> chosen) {
                          if (chosen == 1) {
                            answer.complete(field->text);
                          } else {
                            answer.complete(std::nullopt);
                          }
                        }};
  request.field = field;
  context.showDialog(std::move(request));
  return answer.task();
}

Color FeatureStateColor::getColor(FeatureState state) {
  const ColorScheme& scheme = Calors::current().scheme();
  switch (state) {
    case FeatureState::off: return scheme.secondary;
    case FeatureState::unknown: return scheme.secondary.withAlpha(0.5);
    case FeatureState::turningOn:
    case FeatureState::turningOff: return Color{kYellow800};
    case FeatureState::on:
    case FeatureState::fixedOn: return Color{kRed500};
  }
  return scheme.secondary;
}

Size getWidgetSize(Size view) {
  // The body gets narrower at the breakpoint: a view 599 wide keeps 599, one 600 wide leaves 350.
  if (view.width >= 600) view.width -= 250;
  return view;
}

void TabController::animateTo(int index) {
  // Choosing the shown tab again notifies nobody. The range is not checked here; checkedTitleIndex
  // deals with an index that has no title.
  if (index == index_) return;
  index_ = index;
  notify(ChangeEvent<TabChange>{TabChange::index});
}

int checkedTitleIndex(TabController& controller, std::size_t titleCount) {
  int index = controller.index();
  // With no titles even index 0 lands here and 0 is returned, so a caller must not use the result
  // to index an empty list.
  if (index < 0 || index >= static_cast<int>(titleCount)) {
    helperLog().info("no tabTitle with index " + std::to_string(index));
    controller.animateTo(0);
    return 0;
  }
  return index;
}

std::vector<TabEntry> titleEntries(const std::vector<TabEntry>& given, const std::vector<std::string>& titles) {
  if (!given.empty()) return given;
  std::vector<TabEntry> entries;
  for (std::size_t i = 0; i < titles.size(); i++) entries.push_back(TabEntry{static_cast<int>(i), titles[i]});
  return entries;
}

void chooseTabEntry(TabController& controller, const TabEntry& entry, const std::function<void()>& onChanged) {
  if (!entry.value) return;
  controller.animateTo(*entry.value);
  // Runs after the controller has the new index, and also when the chosen tab was already shown.
  if (onChanged) onChanged();
}

TextStyle getComboBoxTabsTextStyle() {
  return TextStyle{Calors::current().scheme().primary, 24, 400, 2.0};
}

}  // namespace elements
