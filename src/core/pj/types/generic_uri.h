#pragma once
// A URI of a scheme other than sip, sips and tel (RFC 3986), kept as the
// normalised text that the generic parser prints back.
#include <optional>
#include <string>
#include <string_view>

namespace pj {

class GenericUri {
 public:
  // None when the text is no absolute URI.
  static std::optional<GenericUri> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& toString() const { return text_; }

 private:
  std::string scheme_;
  std::string text_;
};

}  // namespace pj
