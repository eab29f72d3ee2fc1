/*
 * Turns a text with placeholders in braces into the messages it describes. One pass copies plain
 * text into the current message, asks the caller's function for the values it does not know
 * itself, and closes the message at each {end}. Body lengths wait until a message is finished,
 * because the body comes after the header that states its length.
 */
#include "inbound_template.h"

#include <algorithm>
#include <charconv>

namespace fuzz_inbound {

namespace {

// A placeholder's name is short: a brace further on is text.
constexpr std::size_t kLongestName = 48;

// One message being written: its text and where {length} stood.
struct Message {
  std::string text;
  std::vector<std::size_t> lengthAt;
  bool repeating = false;
  std::size_t repeatFrom = 0;
  std::size_t repeatCount = 0;
};

// Writes each {length}, the last first, so that positions before it stay.
std::string finished(Message& m) {
  // Five bytes after the blank line give 5, and a head without a blank line gives 0. A number
  // written further on is already part of the body an earlier one counts.
  for (auto at = m.lengthAt.rbegin(); at != m.lengthAt.rend(); ++at) {
    const std::size_t headEnd = m.text.find("\r\n\r\n", *at);
    const std::size_t body = headEnd == std::string::npos ? 0 : m.text.size() - (headEnd + 4);
    m.text.insert(*at, std::to_string(body));
  }
  return std::move(m.text);
}

}  // namespace

std::vector<std::string> expandMessages(std::string_view text, const ValueOf& valueOf, std::size_t limit) {
  std::vector<std::string> messages;
  Message m;
  auto append = [&](std::string_view part) {
    // Clips each part to the room left: a full message takes no more, while the text is still read
    // on to its {end}.
    m.text.append(part.substr(0, limit - std::min(limit, m.text.size())));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t brace = text.find('{', i);
    append(text.substr(i, brace == std::string_view::npos ? std::string_view::npos : brace - i));
    if (brace == std::string_view::npos) break;
    const std::size_t close = text.substr(brace, kLongestName).find('}');
    if (close == std::string_view::npos) {
      append("{");
      i = brace + 1;
      continue;
    }
    const std::string_view name = text.substr(brace + 1, close - 1);
    i = brace + close + 1;
    std::string value;
    if (name == "end") {
      messages.push_back(finished(m));
      m = Message();
    } else if (name == "length") {
      m.lengthAt.push_back(m.text.size());
    } else if (name.starts_with("rep:") && !m.repeating) {
      std::size_t count = 0;
      const auto [end, error] = std::from_chars(name.data() + 4, name.data() + name.size(), count);
      if (error != std::errc() || end != name.data() + name.size() || count > 999999) {
        append(text.substr(brace, close + 1));
        continue;
      }
      m.repeating = true;
      m.repeatFrom = m.text.size();
      m.repeatCount = count;
    } else if (name == "/rep" && m.repeating) {
      const std::string once = m.text.substr(m.repeatFrom);
      if (m.repeatCount == 0) m.text.resize(m.repeatFrom);
      // One copy is already in place, so {rep:3} appends two more.
      for (std::size_t k = 1; k < m.repeatCount && m.text.size() < limit && !once.empty(); ++k) append(once);
      m.repeating = false;
    } else if (valueOf(name, value)) {
      append(value);
    } else {
      append(text.substr(brace, close + 1));
    }
  }
  // A text ending in {end} gets no empty message after it, but an empty text still gives one.
  if (!m.text.empty() || !m.lengthAt.empty() || messages.empty()) messages.push_back(finished(m));
  return messages;
}

}  // namespace fuzz_inbound
