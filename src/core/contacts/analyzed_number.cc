/*
 * Derives the comparable forms of a written number and compares, searches and displays by them.
 * analyse() tries the input as a SIP address, parses its user part (or the whole input) into up to
 * two readings and drops the old match strings, which are built again when a lookup needs them.
 * The public lookups start with reanalyseIfNeeded(), so that readings, strings and the recorded
 * match index belong to the same phone settings.
 */
#include "contacts/analyzed_number.h"

#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <array>

#include "helper/string_utils.h"
#include "pj/types/named_uri.h"

namespace contacts {
namespace {

constexpr std::array<std::string_view, 96> kZeroTrunk{
    "AE", "AF", "AL", "AM", "AT", "AX", "AZ", "BA", "BD", "BE", "BG", "BL", "CD", "CH", "DE", "DZ",
    "EC", "EG", "EH", "ER", "ET", "FI", "FR", "GB", "GE", "GF", "GH", "GP", "HR", "ID", "IE", "IL",
    "IN", "IQ", "IR", "JO", "KE", "KG", "KH", "KI", "KP", "LA", "LB", "LK", "LR", "LY", "MA", "MC",
    "MD", "ME", "MF", "MK", "MM", "MN", "MQ", "MW", "MY", "NA", "NG", "NL", "NP", "NZ", "PE", "PH",
    "PK", "PM", "PS", "PY", "RE", "RO", "RS", "RW", "SA", "SD", "SE", "SI", "SK", "SL", "SO", "SS",
    "SY", "TH", "TR", "TW", "TZ", "UA", "UG", "UY", "VE", "VN", "XK", "YE", "YT", "ZA", "ZM", "ZW"};
constexpr std::array<std::string_view, 6> kOneTrunk{"JM", "PR", "CA", "DO", "MH", "US"};
constexpr std::array<std::string_view, 4> kEightTrunk{"KZ", "UZ", "TM", "RU"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, const std::string& region) {
  return std::find(list.begin(), list.end(), region) != list.end();
}

bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sameNumber(const std::optional<helper::ParsedPhoneNumber>& a, const std::optional<helper::ParsedPhoneNumber>& b) {
  return a && b && a->region == b->region && a->nationalNumber == b->nationalNumber;
}

}  // namespace

// The caller puts the prefix before the national number: DE and "5311234567" give "05311234567",
// HU and "11234567" give "0611234567". A region in no list has no such form.
std::optional<std::string> trunkPrefix(const std::string& region, std::string_view nationalNumber) {
  if (contains(kZeroTrunk, region)) {
    if (region == "GB" && helper::StringUtils::startsWith(nationalNumber, "0")) return std::nullopt;
    if (region == "NL" && helper::StringUtils::startsWith(nationalNumber, "14")) return std::nullopt;
    return "0";
  }
  if (contains(kOneTrunk, region)) return "1";
  if (contains(kEightTrunk, region)) return "8";
  if (region == "HU") return "06";
  return std::nullopt;
}

AnalyzedNumber::AnalyzedNumber(std::string input, bool addAreaCodeWhenNeeded)
    : input_(std::move(input)), addAreaCode_(addAreaCodeWhenNeeded) {
  // Not awaited: the analysis below uses the settings in place now, and a later lookup repeats it
  // once they differ.
  rt::Task<void> ready = ensureDefaultsReady();
  ready.ignoreError();
  if (!input_.empty()) analyse();
}

void AnalyzedNumber::analyse() {
  const AnalysisDefaults& defaults = AnalysisDefaults::current();
  analysedWith_ = defaults.settings();
  const helper::IdentityParams* identity = defaults.identity();
  // Cleared first, so that a throw leaves no address from an earlier analysis.
  sipUri_.reset();
  try {
    sipUri_ = pj::SipUri::fromUserInput(input_, identity);
  } catch (const std::exception&) {
    // Not an address: the number alone is analysed.
  }
  // A view into sipUri_ or input_; neither may change before parseNumber() returns. With the user
  // part "1234567" of "1234567@pbx" the host stays out of the parsing.
  std::string_view toParse = sipUri_ && sipUri_->user ? std::string_view(*sipUri_->user) : std::string_view(input_);
  auto [first, second] = helper::parseNumber(toParse, addAreaCode_, identity);
  first_ = std::move(first);
  second_ = std::move(second);
  matchStrings_.reset();
  // An index into the strings just dropped.
  lastPartialMatch_.reset();
}

void AnalyzedNumber::reanalyseIfNeeded() {
  // An empty input is not analysed by the constructor, so its first lookup comes through here with
  // no settings recorded.
  if (!analysedWith_ || !(*analysedWith_ == AnalysisDefaults::current().settings())) analyse();
}

void AnalyzedNumber::addMatchString(std::string text) {
  // Needs matchStrings_ to hold a list already. Keeps the order of insertion, which decides the
  // form a partial match reports.
  auto& strings = *matchStrings_;
  if (std::find(strings.begin(), strings.end(), text) == strings.end()) strings.push_back(std::move(text));
}

void AnalyzedNumber::buildMatchStrings(bool withFullUri) {
  matchStrings_.emplace();
  for (const auto* parsed : {&first_, &second_}) {
    if (!*parsed) continue;
    const auto& number = **parsed;
    addMatchString(number.international);
    // "+495311234567" also gives "00495311234567": substr(1) drops the leading plus, so the text
    // must not be empty.
    addMatchString("00" + number.international.substr(1));
    addMatchString(number.nationalNumber);
    if (auto trunk = trunkPrefix(number.region, number.nationalNumber)) addMatchString(*trunk + number.nationalNumber);
  }
  if (sipUri_ && sipUri_->user && !sipUri_->user->empty()) addMatchString(*sipUri_->user);
  if (withFullUri && sipUri_) addMatchString(sipUri_->userAtHost());
  if (input_.empty()) return;
  if (withFullUri) {
    addMatchString(input_);
    return;
  }
  // Without the full URI only the part before the host is added: "1234567@pbx" gives "1234567", so
  // a search for "pbx" does not hit this entry.
  std::optional<pj::NamedUri> named;
  try {
    named = pj::NamedUri::parse1(input_, true);
  } catch (const std::exception&) {
  }
  if (named && named->uri && named->uri->user) {
    addMatchString(*named->uri->user);
  } else if (auto at = input_.find('@'); at != std::string::npos) {
    addMatchString(input_.substr(0, at));
  } else {
    addMatchString(input_);
  }
}

const std::vector<std::string>& AnalyzedNumber::getMatchStrings() {
  reanalyseIfNeeded();
  if (!matchStrings_) buildMatchStrings(true);
  return *matchStrings_;
}

bool AnalyzedNumber::matchesStringPartially(std::string_view text, bool withFullUri) {
  reanalyseIfNeeded();
  if (!matchStrings_) buildMatchStrings(withFullUri);
  const auto& strings = *matchStrings_;
  for (size_t i = 0; i < strings.size(); i++) {
    // The first hit in list order wins. With no strings at all even an empty text does not match.
    if (text.empty() || strings[i].find(text) != std::string::npos) {
      lastPartialMatch_ = i;
      return true;
    }
  }
  lastPartialMatch_.reset();
  return false;
}

bool AnalyzedNumber::matchesAnalyseNr(const AnalyzedNumber& other) {
  reanalyseIfNeeded();
  // 1: one reading of each denotes the same number.
  for (const auto* mine : {&first_, &second_}) {
    // Four pairings, as either reading of one may be the one that fits the other; region and
    // national number must both agree.
    if (sameNumber(*mine, other.first_) || sameNumber(*mine, other.second_)) return true;
  }
  // 2: the same address.
  if (sipUri_ && other.sipUri_ && sipUri_->userAtHost() == other.sipUri_->userAtHost()) return true;
  // 3: one's user part is the other's input.
  if (!input_.empty() && other.sipUri_ && other.sipUri_->user == input_) return true;
  if (!other.input_.empty() && sipUri_ && sipUri_->user == other.input_) return true;
  // 4: numbers of different regions never match by their forms.
  if (first_ && other.first_ && first_->region != other.first_->region) return false;
  // 5: the other's input is one of these forms.
  if (other.input_.empty()) return false;
  // Only the other's input as written is looked up, not its derived forms.
  const auto& strings = getMatchStrings();
  return std::find(strings.begin(), strings.end(), other.input_) != strings.end();
}

std::string AnalyzedNumber::getBestNumberForUi() {
  reanalyseIfNeeded();
  if (first_) return "+" + std::to_string(first_->countryCode) + " " + first_->nationalFormat;
  if (!sipUri_) return input_;
  // A digits-only user part such as "204" is shown without its host, a name like "anna" with it.
  if (sipUri_->user && allDigits(*sipUri_->user)) return *sipUri_->user;
  return sipUri_->userAtHost();
}

std::string AnalyzedNumber::getNumberForPartialMatchUi() {
  reanalyseIfNeeded();
  // A re-analysis just above clears the index, and the best number is shown then.
  if (lastPartialMatch_ && matchStrings_ && *lastPartialMatch_ < matchStrings_->size()) {
    return (*matchStrings_)[*lastPartialMatch_];
  }
  return getBestNumberForUi();
}

}  // namespace contacts
