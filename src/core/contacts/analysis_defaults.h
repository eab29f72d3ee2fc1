#pragma once
// What number analysis reads of the SIP identity, one copy per worker: the
// identity section as last seen (with an empty country code filled from the
// language of the texts, in memory only) and a generation that grows by one
// whenever one of the five phone settings changes. The defaults updater
// keeps them current by listening to the identity section.
#include <cstdint>
#include <optional>
#include <string>

#include "config/identity.h"
#include "helper/identity_params.h"
#include "runtime/task.h"

namespace contacts {

// The five values analysis depends on; equal settings give equal analyses.
struct PhoneSettings {
  std::string country = "DE";
  std::string areaCode;
  std::string domain;
  int port = 5060;
  bool secure = true;

  static PhoneSettings of(const helper::IdentityParams* identity);
  bool operator==(const PhoneSettings&) const = default;
};

class AnalysisDefaults {
 public:
  // The calling worker's defaults.
  static AnalysisDefaults& current();

  // Installs new defaults; the generation grows when the phone settings differ.
  void set(const Identity& identity);
  // Null before the first identity arrived.
  const helper::IdentityParams* identity() const { return identity_ ? &*identity_ : nullptr; }
  const PhoneSettings& settings() const { return settings_; }
  uint64_t generation() const { return generation_; }

 private:
  std::optional<helper::IdentityParams> identity_;
  PhoneSettings settings_;
  uint64_t generation_ = 0;
};

// The country code an identity without one is analysed with: the language
// of the worker's texts in upper case, "EN" read as "GB" and "EL" as "GR".
std::string countryFromTexts();

// Starts the calling worker's defaults updater on first use and gives the
// result of its first setup. Off a worker there is nothing to listen with:
// it gives a completed result and the defaults stay as set.
rt::Task<void> ensureDefaultsReady();

}  // namespace contacts
