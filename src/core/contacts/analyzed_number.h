#pragma once
// One written form of a number turned into its normalised forms (the match
// strings) against the worker's analysis defaults, so that "+49 531 1234567",
// "0531 1234567", "1234567" dialled in area 531 and "1234567@pbx" all find the
// same contact. The analysis is redone on first use after the phone settings
// of the identity changed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/analysis_defaults.h"
#include "helper/number_helper.h"
#include "pj/types/sip_uri.h"

namespace contacts {

// The trunk prefix a region dials before the national number ("0" in DE,
// "1" in US, "8" in RU, "06" in HU), none where there is none or the
// national number is written without it (GB "0...", NL "14...").
std::optional<std::string> trunkPrefix(const std::string& region, std::string_view nationalNumber);

class AnalyzedNumber {
 public:
  explicit AnalyzedNumber(std::string input = "", bool addAreaCodeWhenNeeded = false);

  const std::string& input() const { return input_; }
  bool addAreaCodeWhenNeeded() const { return addAreaCode_; }
  const std::optional<helper::ParsedPhoneNumber>& first() const { return first_; }
  const std::optional<helper::ParsedPhoneNumber>& second() const { return second_; }
  const std::optional<pj::SipUri>& sipUri() const { return sipUri_; }
  std::optional<size_t> lastPartialMatchIndex() const { return lastPartialMatch_; }

  // Analyses again when the phone settings differ from the ones of the last
  // analysis (or there was none yet).
  void reanalyseIfNeeded();
  // The match strings, built with the full URI when not built yet.
  const std::vector<std::string>& getMatchStrings();
  // Whether `text` is part of a match string; an empty text matches the
  // first. Records the index of the match (cleared when none).
  bool matchesStringPartially(std::string_view text, bool withFullUri);
  // Whether both denote the same number or address. Only this one is
  // re-analysed first.
  bool matchesAnalyseNr(const AnalyzedNumber& other);
  std::string getBestNumberForUi();
  std::string getNumberForPartialMatchUi();

  // Installs new analysis defaults on the calling worker.
  static void setDefaults(const Identity& identity) { AnalysisDefaults::current().set(identity); }

 private:
  void analyse();
  void buildMatchStrings(bool withFullUri);
  void addMatchString(std::string text);

  std::string input_;
  bool addAreaCode_ = false;
  std::optional<helper::ParsedPhoneNumber> first_;
  std::optional<helper::ParsedPhoneNumber> second_;
  std::optional<pj::SipUri> sipUri_;
  std::optional<size_t> lastPartialMatch_;
  std::optional<std::vector<std::string>> matchStrings_;
  std::optional<PhoneSettings> analysedWith_;
};

}  // namespace contacts
