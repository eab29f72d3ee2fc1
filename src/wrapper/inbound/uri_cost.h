#pragma once
// What belle-sip's URI parser will cost for the lines of one message (its
// start line and header lines, and the header lines of its body parts),
// measured against DatagramLimits (see there for the figures): the words
// it reads ahead over and the runs of letters and digits, each bounded and
// their squares summed over the whole message.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "head_check.h"

namespace pjw {

class UriCost {
 public:
  // `beyond` is told the first limit passed; the rest is not looked at.
  UriCost(const DatagramLimits& limits, std::function<void(std::string)> beyond)
      : limits_(limits), noteBeyond_(std::move(beyond)) {}

  // Whether belle-sip parses a header of this name as URIs, name-addrs,
  // hosts or credentials.
  static bool carriesUris(std::string_view name);

  // A new header (or the start line, named ""); in credentials belle-sip
  // parses the quoted uri= as a URI, so quotes there hide nothing.
  void startHeader(std::string_view name);
  // A line of the header (folded lines continue it).
  void read(std::string_view text);
  void endHeader() { endElement(); }

 private:
  void endRun();
  void endWord();
  void endElement();
  void beyond(std::string why);

  const DatagramLimits& limits_;
  std::function<void(std::string)> noteBeyond_;
  bool over_ = false;
  bool credentials_ = false;
  bool quoted_ = false;
  bool escaped_ = false;
  bool angle_ = false;
  bool inParameters_ = false;
  bool via_ = false;
  bool linearTail_ = false;
  std::size_t element_ = 0;
  std::size_t word_ = 0;
  std::size_t run_ = 0;
  std::size_t wordSquares_ = 0;
  std::size_t runSquares_ = 0;
};

}  // namespace pjw
