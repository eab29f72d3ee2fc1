#pragma once
// DialpadInput's state: the number field with its twelve keys. Keys insert
// at the cursor, "0" held 600 ms becomes "+", other keys and backspace
// repeat while held; Enter dials, Escape dismisses, Ctrl+V pastes a number
// from the clipboard. Serves the dial screen (freely editable) and the DTMF
// pad (append only). Logger "Dialpad". Main worker only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config_listening.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "ui/dial_screen/number_controller.h"
#include "ui/view_context.h"

enum class DialpadChange { text, held, clipboard };

template <>
struct EnumInfo<DialpadChange> {
  static constexpr std::string_view typeName = "DialpadChange";
  static constexpr std::array<std::string_view, 3> names{"text", "held", "clipboard"};
};

struct DialpadOptions {
  using TextAction = std::function<void(const std::string& text, ViewContext& context)>;
  std::string hint;
  std::string buttonLabel;
  TextAction onDial;
  TextAction onDismiss;  // none: no close control, Escape does nothing
  // Every change of the text; asked once at creation with "\b" and no
  // context: the answer says whether the field is freely editable.
  std::function<bool(const std::string& text, ViewContext* context)> onChange;
  bool watchClipboard = false;
  bool hideOkButton = false;
  // "0" held becomes "+"; without it "0" repeats like the other keys
  // (the DTMF pad: a "+" would stop every later digit of the call).
  bool zeroHeldGivesPlus = true;
  std::function<void()> onInputTap;
  // Once after the first frame: the heights of the input area and the keys.
  std::function<void(double inputArea, double keyPad)> onHeights;
  std::optional<double> height;
  // The owner's text; none: the pad keeps its own.
  std::shared_ptr<NumberController> controller;
};

class DialpadModel : public Notifier<ChangeEvent<DialpadChange>>, public ConfigListeningMixin {
 public:
  static constexpr rt::Duration kHoldDelay = std::chrono::milliseconds(600);
  static constexpr rt::Duration kRepeat = std::chrono::milliseconds(100);
  static constexpr const char* kAllowed = "0123456789+#*";

  DialpadModel(ViewContext& context, DialpadOptions options);
  ~DialpadModel() override;

  const DialpadOptions& options() const { return options_; }
  NumberController& controller() { return *controller_; }
  const std::string& text() const { return controller_->text(); }
  TextSelection selection() const { return controller_->selection(); }
  bool editable() const { return editable_; }
  bool clipboardHasText() const { return clipboardHasText_; }
  // The key held down ('<' for backspace), none when none is.
  std::optional<char> heldKey() const { return keyHeld_ ? std::optional<char>(heldKey_) : std::nullopt; }
  // "Start a call as <group>", "" without an outgoing group; none when the
  // OK button is hidden.
  std::optional<std::string> groupLine() const;

  // A key goes down ("0"-"9", "*", "#") or up.
  void pressKey(char key);
  void pressBackspace();
  void release();

  // Inserts at the cursor (appends without one), cursor after it.
  void insertAtCursor(const std::string& insert);
  // Deletes the selection or the character before the cursor.
  void backspace();
  // Text and collapsed cursor; out-of-range positions (and every position
  // when not editable) become the end.
  void setValueSelection(std::string text, int position);
  // A typed or menu-pasted edit of the field: refused when it deletes or
  // moves the cursor in an append-only field, else filtered to the keys.
  void userEdit(const std::string& newText, TextSelection newSelection);
  // The cursor placed by the user; kept at the end when not editable.
  void userSelect(TextSelection selection);

  // Keyboard: Enter, Escape, Ctrl+V / Meta+V.
  void dial();
  void escape();
  void pasteShortcut();
  // The paste button and the shortcut.
  void acceptClipboardProposal();
  void checkClipboard();
  // From the view after the first frame.
  void reportHeights(double inputArea, double keyPad);

 private:
  void listenerNumberCtl();
  void repeat(char key);
  rt::Task<void> doAcceptClipboard();

  ViewContext& context_;
  DialpadOptions options_;
  std::shared_ptr<NumberController> controller_;
  bool editable_ = true;
  bool clipboardHasText_ = false;
  bool keyHeld_ = false;
  char heldKey_ = 0;
  rt::Timer holdTimer_;
  bool heightsReported_ = false;
  int clipboardListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The input filter: append-only blocking, then only the key characters.
struct FieldValue {
  std::string text;
  TextSelection selection;
};
FieldValue formatEditUpdate(bool block, const FieldValue& oldValue, const FieldValue& newValue);

// The height a screen gives the pad: 0.55 (DTMF 0.5) of the height left
// below the 56-pixel bar and the system insets, or all of it when that
// share is below 200.
double calcDialpadHeight(double screenHeight, double insets = 0, bool isDtmf = false);

// Key labels never get smaller than this (pixels): on a low window the
// share above left the digits about 5 px high (readableKeySizing).
constexpr double kMinDigitFont = 18;
constexpr double kMinLetterFont = 9;
// What a pad needs for keys of that size: four rows of about 57 px, the
// input area above and, on the dial screen, the OK button below.
constexpr double kMinDialpadHeight = 420;
constexpr double kMinDtmfPadHeight = 310;

// Key sizing from the space the layout offers.
struct TextSize {
  double width = 0;
  double height = 0;
};
using MeasureText = std::function<TextSize(const std::string& text, double fontSize, double heightFactor)>;
struct KeySizing {
  double rowHeight = 0;
  double columnWidth = 0;
  double keySize = 0;
  double digitFont = 0;
  double letterFont = 0;
  double digitWidth = 0;
  double lettersWidth = 0;
  bool rowsShareHeight = false;
};
KeySizing computeKeySizing(std::optional<double> offeredHeight, std::optional<double> givenHeight,
                           std::optional<double> inputAreaHeight, std::optional<double> offeredWidth,
                           double referenceWidth, const MeasureText& measure);
// The sizing with its fonts raised to the readable minimum (a key too
// large for its room is cut, one too small says nothing).
KeySizing readableKeySizing(KeySizing sizing);

// Where the field scrolls so that a cursor `widthBefore` pixels into the
// text (measured at 35) is visible with 15 pixels to spare; none: stays.
std::optional<double> cursorScrollTarget(double widthBefore, double offset, double visible, double maxOffset);
constexpr double kCursorMeasureFont = 35;
