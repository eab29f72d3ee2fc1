/*
 * Turns key presses, typed edits and clipboard pastes into new values of the number controller,
 * and works out the sizes of the pad. Keys and pastes go through insertAtCursor or backspace to
 * setValueSelection, while typed edits pass formatEditUpdate first. The controller's callback then
 * notifies the listeners and hands the text to onChange. Timers and clipboard reads can finish
 * after the model is gone, so they hold a weak pointer to alive_ and test it before they touch a
 * member.
 */
#include "ui/dial_screen/dialpad_model.h"

#include <algorithm>
#include <cstring>

#include "feature_handling/group_managers.h"
#include "helper/app_state.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "pj/sip_helper.h"
#include "ui/dial_screen/clipboard_access.h"
#include "ui/elements/clipboard_notify.h"
#include "ui/elements/toast.h"

namespace {
const logging::Logger kLog("Dialpad");
constexpr int kFocusTag = 1;
}  // namespace

DialpadModel::DialpadModel(ViewContext& context, DialpadOptions options)
    : context_(context), options_(std::move(options)) {
  // The handler is asked once, with a lone backspace character and no context. Its answer decides
  // whether the cursor may leave the end of the text; without a handler it may.
  editable_ = options_.onChange ? options_.onChange(std::string(1, '\b'), nullptr) : true;
  controller_ = options_.controller ? options_.controller : std::make_shared<NumberController>();
  if (options_.watchClipboard) {
    AppState::instance().registerFor(
        {this, kFocusTag},
        [this](const std::vector<AppStateEvent>& events) {
          for (const auto& e : events) {
            if (std::get<bool>(e.value)) {
              checkClipboard();
              return;
            }
          }
        },
        {static_cast<int>(AppStateChange::focus)});
    clipboardListener_ = ClipboardNotifySingleton::instance().addListener([this] { checkClipboard(); });
    checkClipboard();
  }
  startCfgListening({CfgCat::identity}).ignoreError();
  controller_->registerVoid({this}, [this] { listenerNumberCtl(); });
}

DialpadModel::~DialpadModel() {
  *alive_ = false;
  holdTimer_.cancel();
  if (options_.watchClipboard) {
    ClipboardNotifySingleton::instance().removeListener(clipboardListener_);
    AppState::instance().deregister({this, kFocusTag});
  }
  controller_->deregister({this});
  stopCfgListening().ignoreError();
}

// Without an OK button there is no value at all; with one, a missing outgoing URI gives an empty
// string, so the caller can tell the two cases apart.
std::optional<std::string> DialpadModel::groupLine() const {
  if (options_.hideOkButton) return std::nullopt;
  auto uri = feature_handling::GroupManager::getOutgoingUri();
  if (!uri) return std::string();
  return context_.texts().callAsGroup(uri->puiName());
}

void DialpadModel::listenerNumberCtl() {
  const auto& text = controller_->text();
  int end = text_offsets::length(text);
  // Puts the cursor back to the end in a field that is not editable. The comparison keeps the
  // correction from repeating once the cursor is there.
  if (!editable_ && controller_->selection() != TextSelection::collapsed(end)) {
    controller_->setValue(text, TextSelection::collapsed(end));
  }
  notify({DialpadChange::text});
  if (options_.onChange) options_.onChange(controller_->text(), &context_);
}

// ------------------------------------------------------------------ keys

void DialpadModel::pressKey(char key) {
  keyHeld_ = true;
  heldKey_ = key;
  notify({DialpadChange::held});
  insertAtCursor(std::string(1, key));
  // Ends the timer of a key pressed earlier, so that only the latest key repeats.
  holdTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  // A held zero becomes a plus and does not repeat: with "12" in the field the press gives "120",
  // and after kHoldDelay the zero is deleted again and "12+" remains.
  if (key == '0' && options_.zeroHeldGivesPlus) {
    holdTimer_ = rt::startTimer(kHoldDelay, [this, alive] {
      if (!alive.lock() || !keyHeld_ || !context_.mounted()) return;
      backspace();
      insertAtCursor("+");
    });
    return;
  }
  holdTimer_ = rt::startTimer(kHoldDelay, [this, alive, key] {
    if (!alive.lock()) return;
    repeat(key);
    holdTimer_ = rt::startPeriodicTimer(kRepeat, [this, alive, key] {
      if (alive.lock()) repeat(key);
    });
  });
}

void DialpadModel::pressBackspace() { pressKey('<'); }

void DialpadModel::repeat(char key) {
  // A tick that finds the key released or the view unmounted stops the timer itself.
  if (!keyHeld_ || !context_.mounted()) {
    holdTimer_.cancel();
    return;
  }
  if (key == '<') {
    backspace();
  } else {
    insertAtCursor(std::string(1, key));
  }
}

void DialpadModel::release() {
  holdTimer_.cancel();
  if (!keyHeld_) return;
  keyHeld_ = false;
  notify({DialpadChange::held});
}

void DialpadModel::insertAtCursor(const std::string& insert) {
  if (insert == "<") {
    backspace();
    return;
  }
  const std::string& text = controller_->text();
  TextSelection sel = controller_->selection();
  // Without a valid selection the text is appended at the end.
  if (!sel.valid()) {
    std::string next = text + insert;
    setValueSelection(next, text_offsets::length(next));
    return;
  }
  // Replaces the selection, or inserts at a collapsed cursor: "1234" with 1 to 3 selected and "9"
  // pressed gives "194" with the cursor at 2.
  std::string next = text_offsets::replaceRange(text, sel.start(), sel.end(), insert);
  setValueSelection(next, sel.start() + text_offsets::length(insert));
}

void DialpadModel::backspace() {
  const std::string text = controller_->text();
  TextSelection sel = controller_->selection();
  int length = text_offsets::length(text);
  if (!sel.valid()) sel = TextSelection::collapsed(length);
  // Nothing stands before the cursor, so the text stays as it is and only the cursor is set.
  if (text.empty() || (sel.isCollapsed() && sel.start() == 0)) {
    setValueSelection(text, 0);
    return;
  }
  if (sel.isCollapsed()) {
    // A cursor beyond the text counts as being at its end. "123" with the cursor at 2 becomes "13"
    // with the cursor at 1.
    int at = std::min(sel.start(), length);
    setValueSelection(text_offsets::replaceRange(text, at - 1, at, ""), at - 1);
    return;
  }
  setValueSelection(text_offsets::replaceRange(text, sel.start(), sel.end(), ""), sel.start());
}

void DialpadModel::setValueSelection(std::string text, int position) {
  int length = text_offsets::length(text);
  // A position out of range, or any position in a field that is not editable, becomes the end of
  // the text.
  if (position < 0 || position > length || !editable_) position = length;
  controller_->setValue(std::move(text), TextSelection::collapsed(position));
}

FieldValue formatEditUpdate(bool block, const FieldValue& oldValue, const FieldValue& newValue) {
  int newLength = text_offsets::length(newValue.text);
  // A blocked field rejects the whole edit when it shortens the text or leaves the cursor before
  // the end.
  if (block && (newLength < text_offsets::length(oldValue.text) ||
                (newValue.selection.valid() && newValue.selection.start() < newLength))) {
    return oldValue;
  }
  // Keep the allowed characters; positions shift by the ones dropped before them.
  FieldValue out;
  std::vector<int> kept;  // kept characters before each position
  int count = 0;
  size_t i = 0;
  const std::string& t = newValue.text;
  while (i < t.size()) {
    kept.push_back(count);
    size_t next = text_offsets::byteIndex(std::string_view(t).substr(i), 1) + i;
    // A character of more than one byte fails the first test and is dropped. The zero byte needs
    // its own test because strchr also finds the terminator.
    if (next == i + 1 && std::strchr(DialpadModel::kAllowed, t[i]) && t[i] != '\0') {
      out.text += t[i];
      count++;
    }
    i = next;
  }
  kept.push_back(count);
  // With only digits allowed, "1x2" fills kept with 0, 1, 1, 2, so a cursor at 3 moves to 2 in
  // "12". Negative positions mark no selection and pass unchanged.
  auto shift = [&](int p) { return p < 0 ? p : kept[static_cast<size_t>(std::min<int>(p, int(kept.size()) - 1))]; };
  out.selection = TextSelection{shift(newValue.selection.base), shift(newValue.selection.extent)};
  return out;
}

void DialpadModel::userEdit(const std::string& newText, TextSelection newSelection) {
  FieldValue result =
      formatEditUpdate(!editable_, FieldValue{controller_->text(), controller_->selection()}, {newText, newSelection});
  controller_->setValue(result.text, result.selection);
}

void DialpadModel::userSelect(TextSelection selection) {
  if (!editable_) return;
  controller_->setValue(controller_->text(), selection);
}

// ------------------------------------------------------------- keyboard

void DialpadModel::dial() {
  if (options_.onDial) options_.onDial(controller_->text(), context_);
}

void DialpadModel::escape() {
  if (options_.onDismiss) options_.onDismiss(controller_->text(), context_);
}

void DialpadModel::pasteShortcut() {
  if (editable_) acceptClipboardProposal();
}

void DialpadModel::reportHeights(double inputArea, double keyPad) {
  // Only the first report is passed on; later layouts do not reach the handler.
  if (heightsReported_ || !options_.onHeights) return;
  heightsReported_ = true;
  options_.onHeights(inputArea, keyPad);
}

// ------------------------------------------------------------ clipboard

void DialpadModel::checkClipboard() {
  if (!options_.watchClipboard) return;
  auto access = ClipboardAccess::current();
  if (!access) return;
  auto asking = access->hasText();
  std::weak_ptr<bool> alive = alive_;
  asking.onDone([this, alive, asking] {
    if (!alive.lock()) return;
    bool has = false;
    try {
      has = asking.result();
    } catch (const std::exception& e) {
      // A failed query leaves has at false and so counts as a clipboard without text.
      kLog.warning(std::string("failed to check clipboard data: ") + e.what());
    }
    if (has == clipboardHasText_ || !context_.mounted()) return;
    clipboardHasText_ = has;
    notify({DialpadChange::clipboard});
  });
}

void DialpadModel::acceptClipboardProposal() { doAcceptClipboard().ignoreError(); }

rt::Task<void> DialpadModel::doAcceptClipboard() {
  auto access = ClipboardAccess::current();
  if (!access) co_return;
  // Taken before the wait, since the model may be destroyed while the clipboard is read.
  std::weak_ptr<bool> alive = alive_;
  std::optional<std::string> text;
  try {
    auto reading = access->readText();
    text = co_await reading;
  } catch (const std::exception& e) {
    if (alive.lock()) kLog.warning(std::string("failed to fetch clipboard data: ") + e.what());
    co_return;
  }
  if (!alive.lock() || !text || text->empty()) co_return;
  auto params = getIdentity().params();
  auto cleaned = pj::cleanupNumberForPasting(text, &params);
  if (!context_.mounted()) co_return;
  // No usable number came out of the text, so the user gets a toast and the field stays unchanged.
  if (!cleaned) {
    elements::makeToast(&context_, context_.texts().clipBoardInvalide());
    co_return;
  }
  insertAtCursor(*cleaned);
}

// ---------------------------------------------------------------- sizes

double calcDialpadHeight(double screenHeight, double insets, bool isDtmf) {
  double available = screenHeight - 56 - insets;
  double share = (isDtmf ? 0.5 : 0.55) * available;
  // A share below 200 is given up for the whole available height: 400 without insets leaves 344,
  // whose 0.55 share is 189.2, so the result is 344.
  return share >= 200 ? share : available;
}

KeySizing computeKeySizing(std::optional<double> offeredHeight, std::optional<double> givenHeight,
                           std::optional<double> inputAreaHeight, std::optional<double> offeredWidth,
                           double referenceWidth, const MeasureText& measure) {
  KeySizing k;
  // An offered height wins; otherwise the input area is taken off the given height.
  double available = offeredHeight ? *offeredHeight : givenHeight.value_or(0) - inputAreaHeight.value_or(0);
  available = std::max(0.0, available);
  // Four rows, each giving up 24: a height of 320 makes rows of 56.
  k.rowHeight = std::max(0.0, available / 4 - 24);
  k.columnWidth = std::min(offeredWidth.value_or(referenceWidth), 500.0) / 3;
  k.keySize = k.rowHeight;
  if (k.columnWidth > 0) k.keySize = std::min(k.keySize, 1.8 * k.columnWidth);
  k.digitFont = 0.7 * k.keySize;
  k.letterFont = 0.25 * k.keySize;
  double stacked = measure("2", k.digitFont, 0.8).height + measure("ABC", k.letterFont, 1.0).height;
  // Digit and letters stand above each other, so both fonts shrink by one factor until they fit
  // the row.
  if (stacked > k.rowHeight && stacked > 0) {
    double f = k.rowHeight / stacked;
    k.digitFont *= f;
    k.letterFont *= f;
  }
  k.digitWidth = measure("#", k.digitFont, 0.8).width;
  k.lettersWidth = std::max(measure("PQRS", k.letterFont, 1.0).width, measure("WXYZ", k.letterFont, 1.0).width) + 2;
  double widest = std::max(k.digitWidth, k.lettersWidth);
  // Keeps 20 of the column free: a widest text of 100 in a column of 100 scales widths and fonts
  // by 0.8.
  if (k.columnWidth > 0 && widest > k.columnWidth - 20 && widest > 0) {
    double f = std::max(0.0, (k.columnWidth - 20) / widest);
    k.digitWidth *= f;
    k.lettersWidth *= f;
    k.digitFont *= f;
    k.letterFont *= f;
  }
  k.rowsShareHeight = offeredHeight && *offeredHeight > 0;
  return k;
}

KeySizing readableKeySizing(KeySizing k) {
  if (k.digitFont < kMinDigitFont) {
    // The width grows in step with the font. The lower bound avoids a division by zero when a pad
    // without height gave a font of 0.
    k.digitWidth *= kMinDigitFont / std::max(k.digitFont, 1e-6);
    k.digitFont = kMinDigitFont;
  }
  if (k.letterFont < kMinLetterFont) {
    k.lettersWidth *= kMinLetterFont / std::max(k.letterFont, 1e-6);
    k.letterFont = kMinLetterFont;
  }
  return k;
}

// Keeps the cursor 15 away from both edges, and gives no value when it already is. With offset 0
// and 100 visible, a cursor at 120 scrolls to 35 if maxOffset allows it.
std::optional<double> cursorScrollTarget(double widthBefore, double offset, double visible, double maxOffset) {
  double target;
  if (widthBefore < offset + 15) {
    target = widthBefore - 15;
  } else if (widthBefore > offset + visible - 15) {
    target = widthBefore - visible + 15;
  } else {
    return std::nullopt;
  }
  // The inner max matters because std::clamp needs an upper bound that is not below the lower one.
  return std::clamp(target, 0.0, std::max(0.0, maxOffset));
}
