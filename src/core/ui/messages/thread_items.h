#pragma once
// What the thread page draws, without GTK: the display list (messages with
// day lines, newest first) and the bubble rule that makes room for the time
// at the end of a message's last line, with its measurements cached.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/message_data.h"

namespace messages {

// One item of the thread: a day line or a message.
struct ThreadItem {
  std::optional<std::string> day;
  std::optional<MessageData> message;
};

// The stored list (oldest first) as the thread shows it, newest first: a day
// line before the first message and before every message whose local date
// differs from the one of the previous day line.
std::vector<ThreadItem> displayList(const std::vector<MessageData>& oldestFirst);

// Text widths in the default text style, in pixels.
class TextMeasure {
 public:
  virtual ~TextMeasure() = default;
  // The width of every line of `text` laid out at most `maxWidth` wide.
  virtual std::vector<double> lineWidths(const std::string& text, double maxWidth) = 0;
  // The width of `text` on one line.
  virtual double width(const std::string& text) = 0;
};

class BubbleRule {
 public:
  // Space kept beside a bubble and inside it, taken from the list's width.
  static constexpr double kReserved = 41;
  static constexpr double kTimeGap = 16;

  explicit BubbleRule(std::unique_ptr<TextMeasure> measure);

  // The text a bubble shows for `text` with the time text `time` at the
  // list width `available`: trailing white space dropped, then room for the
  // time made with spaces or a line break when the last line needs it.
  // Empty for a text of only white space.
  std::string bubbleText(std::string_view text, const std::string& time, double available);

  // How often the measure was asked (the caches keep it low).
  int layouts() const { return layouts_; }

 private:
  const std::vector<double>& linesOf(const std::string& text, double maxWidth);

  std::unique_ptr<TextMeasure> measure_;
  std::optional<double> spaceWidth_;
  std::map<std::string, double> timeWidths_;
  std::map<std::string, std::vector<double>> lines_;
  double linesWidth_ = -1;  // the width `lines_` was filled for
  int layouts_ = 0;
};

}  // namespace messages
