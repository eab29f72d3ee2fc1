#pragma once
// Tells the user once of stored data that the store found damaged when it
// opened a box: the damaged records are left out (their bytes kept in a
// copy), so the call log, the messages or the settings miss them. A banner
// of the main window (over the call log, the messages or any other screen)
// says how many records are shown, how many could not be read or that
// intact ones may be among those not shown, and names the copy, in the
// user's language; or, when the copy could not be written (a full disk),
// that nothing was changed and nothing new can be stored there for now.
// Also tells, once per box, of writes that could not be kept (the box file
// gone and not to be written anew, or waiting for its rescue), and of
// settings not stored because their readers would refuse them (a star, a
// contact, an account or a page's setting: config/settings_refusals.h).
// Main worker.
#include <set>
#include <string>

#include "config/settings_bounds.h"
#include "ui/navigator.h"
#include "zelvat_ce/util/logger.h"

class StoredDataNotices {
 public:
  static constexpr rt::Duration kBannerTime{20000};
  static constexpr rt::Duration kRefusalBannerTime{10000};

  explicit StoredDataNotices(Navigator& navigator) : navigator_(navigator) {}
  // Shows the banner of a notice that was not told yet.
  void onDamage(const zelvat::DamageNotice& notice);
  // Shows the banner of settings not stored (each time: it answers what
  // the user just did; a banner still waiting is not queued again).
  void onSettingsRefused(const SettingsRefusal& refusal);

 private:
  Navigator& navigator_;
  std::set<std::string> told_;
};

// The banner's text of settings not stored, in the worker's language.
std::string settingsRefusalText(const SettingsRefusal& refusal);

// Hands the calling worker's notices of damaged boxes (from its store
// front) and of settings not stored to banners on its navigator; before the
// worker's first box access.
void installStoredDataNotices();
