#pragma once
// A text that, when it does not fit its lines, steps through shorter
// alternatives in order and then reports the overflow (model). The view
// measures each layout and tells laidOut(); the change it asks for is made
// after the frame (afterFrame()).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace elements {

class OverflowTextModel {
 public:
  OverflowTextModel(std::string text, std::vector<std::string> textAlternatives = {},
                    std::optional<int> maxLines = std::nullopt, std::function<void()> onOverflow = nullptr);

  const std::string& shown() const { return shown_; }
  // Overflows met so far (none before the first; the first counts 0).
  std::optional<int> overflows() const { return overflows_; }
  std::optional<int> maxLines() const { return maxLines_; }

  // A rebuild with this text: a different one is shown from now on (the
  // count of overflows stays).
  void setText(const std::string& text);
  // One layout of the shown text; `exceeded` when it needed more lines than
  // maxLines. True when work waits for after the frame.
  bool laidOut(bool exceeded);
  // After the frame: shows the next alternative or calls onOverflow. True
  // when the shown text changed.
  bool afterFrame();

 private:
  std::string text_;
  std::vector<std::string> alternatives_;
  std::optional<int> maxLines_;
  std::function<void()> onOverflow_;
  std::string shown_;
  std::optional<int> overflows_;
  enum class Pending { none, alternative, overflow } pending_ = Pending::none;
};

}  // namespace elements
