/*
 * Prepares a thread for display: displayList() mixes date lines into the messages, and BubbleRule
 * pads a bubble's text to leave room for the time. Text measuring results are cached, so drawing
 * the same bubble again at the same width needs no new layout.
 */
#include "ui/messages/thread_items.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "helper/time.h"

namespace messages {
namespace {

struct LocalDay {
  int year = 0, month = 0, day = 0;
  bool operator==(const LocalDay&) const = default;
};

LocalDay localDay(std::int64_t millis) {
  // Division truncates towards zero, so a negative remainder takes one second off: -1 ms becomes
  // second -1, not 0.
  std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return {parts.tm_year, parts.tm_mon, parts.tm_mday};
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<ThreadItem> displayList(const std::vector<MessageData>& oldestFirst) {
  std::vector<ThreadItem> items;
  std::optional<LocalDay> lineDay;
  for (const auto& message : oldestFirst) {
    LocalDay day = localDay(message.timeStamp);
    if (!lineDay || !(*lineDay == day)) {
      items.push_back({getDate(message.timeStamp), std::nullopt});
      lineDay = day;
    }
    items.push_back({std::nullopt, message});
  }
  // Dates are added before their day's messages, so D1 a b D2 c becomes c D2 b a D1: newest first,
  // each date after its day's oldest message.
  std::reverse(items.begin(), items.end());
  return items;
}

BubbleRule::BubbleRule(std::unique_ptr<TextMeasure> measure) : measure_(std::move(measure)) {}

const std::vector<double>& BubbleRule::linesOf(const std::string& text, double maxWidth) {
  // The cache holds line widths for one bubble width only; a resize empties it.
  if (maxWidth != linesWidth_) {
    lines_.clear();
    linesWidth_ = maxWidth;
  }
  auto it = lines_.find(text);
  if (it == lines_.end()) {
    ++layouts_;
    it = lines_.emplace(text, measure_->lineWidths(text, maxWidth)).first;
  }
  return it->second;
}

std::string BubbleRule::bubbleText(std::string_view text, const std::string& time, double available) {
  std::string shown(text.begin(), std::find_if_not(text.rbegin(), text.rend(), isBlank).base());
  if (shown.empty()) return shown;
  const double widest = available - kReserved;
  const auto& lines = linesOf(shown, widest);
  if (lines.empty()) return shown;
  if (!spaceWidth_) spaceWidth_ = measure_->width(" ");
  auto timeIt = timeWidths_.find(time);
  if (timeIt == timeWidths_.end()) timeIt = timeWidths_.emplace(time, measure_->width(time)).first;
  const double t = timeIt->second;
  const double need = lines.back() + t + kTimeGap;
  const double widestLine = *std::max_element(lines.begin(), lines.end());
  // If a longer line already leaves room beside the last one, no padding is needed.
  if (widestLine < need) {
    if (need >= widest) {
      shown += '\n';
    } else if (*spaceWidth_ > 0) {
      // Rounds down: with 37 to fill and spaces 4 wide, 9 are added.
      shown.append(static_cast<std::size_t>(std::floor((t + kTimeGap) / *spaceWidth_)), ' ');
    }
  }
  return shown;
}

}  // namespace messages
