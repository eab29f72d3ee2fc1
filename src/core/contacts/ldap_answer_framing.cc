/*
 * Walks the BER framing of a stream of LDAP messages without keeping any of it. feed() is a state
 * machine over part_: it reads the tag, then the length, hands the length to startContent() for
 * the size check, and skips the content in steps as large as the piece allows. The state lives in
 * members, so a piece may end inside a tag or a length.
 */
#include "contacts/ldap_answer_framing.h"

#include <algorithm>

namespace contacts {

bool LdapAnswerFraming::refuse(std::string why) {
  refusal_ = std::move(why);
  return false;
}

bool LdapAnswerFraming::refuse(std::string why, std::size_t bound) {
  stop_ = DirectoryStop{DirectoryStop::Kind::bytes, bound};
  return refuse(std::move(why));
}

bool LdapAnswerFraming::startContent(std::uint64_t length) {
  if (length > limits_.messageBytes) {
    return refuse("An LDAP message of " + std::to_string(length) + " bytes is larger than " +
                      std::to_string(limits_.messageBytes) + " bytes",
                  limits_.messageBytes);
  }
  left_ = length;
  // An empty message is over with its length, so betweenMessages() is true even if nothing
  // follows.
  part_ = length == 0 ? Part::tag : Part::content;
  return true;
}

bool LdapAnswerFraming::feed(const unsigned char* p, std::size_t n) {
  if (refusal_) return false;
  total_ += n;
  if (total_ > limits_.bytes) {
    return refuse("The LDAP answer is larger than " + std::to_string(limits_.bytes) + " bytes", limits_.bytes);
  }
  for (std::size_t i = 0; i < n;) {
    switch (part_) {
      case Part::tag:
        part_ = (p[i++] & 0x1f) == 0x1f ? Part::tagMore : Part::length;
        break;
      case Part::tagMore:
        if (!(p[i++] & 0x80)) part_ = Part::length;
        break;
      case Part::length: {
        const unsigned char first = p[i++];
        if (first < 0x80) {
          if (!startContent(first)) return false;
          break;
        }
        lengthBytes_ = first & 0x7f;
        // No indefinite lengths in LDAP, and none beyond 64 bits.
        if (lengthBytes_ == 0 || lengthBytes_ > 8) return refuse("An LDAP message announces no usable length");
        left_ = 0;
        part_ = Part::lengthMore;
        break;
      }
      case Part::lengthMore:
        // Big-endian: after 0x82 the bytes 0x01 0x00 make left_ 1, then 256, and the length is
        // checked at the last one.
        left_ = (left_ << 8) | p[i++];
        if (--lengthBytes_ == 0 && !startContent(left_)) return false;
        break;
      case Part::content: {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
        i += step;
        left_ -= step;
        if (left_ == 0) part_ = Part::tag;
        break;
      }
    }
  }
  return true;
}

}  // namespace contacts
