#include "app/stored_data_notices.h"

#include <algorithm>

#include "config/settings_refusals.h"
#include "config/storable_texts.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"

namespace {
const logging::Logger kLog("StoredDataNotices");
}  // namespace

void StoredDataNotices::onDamage(const zelvat::DamageNotice& notice) {
  const S& texts = S::current();
  if (!notice.writeError.empty()) {
    // Told once per box file: every further write fails the same way.
    if (!told_.insert("write:" + notice.boxFile).second) return;
    kLog.severe("stored data could not be kept in " + notice.boxFile + ": " + notice.writeError);
    navigator_.queueBanner(texts.storedDataNotWritten(notice.boxFile, notice.writeError), kBannerTime, {});
    return;
  }
  // Every connection of the store front hears of all damage found so far.
  std::string key = notice.copy.empty() ? notice.boxFile : notice.copy;
  if (!told_.insert(key).second) return;
  const int64_t shown = std::max<int64_t>(notice.shown, 0);
  std::string text;
  if (notice.copy.empty()) {
    // The damaged part could not be copied aside: nothing in the file was
    // changed, and nothing new can be stored there until the next start.
    kLog.severe("stored data was damaged in " + notice.boxFile + " and its damaged part could not be copied aside (" +
                notice.unchanged + "); the file is left as it is, " + std::to_string(shown) + " records shown");
    text = notice.diskFull ? texts.storedDataNotRescuedDiskFull(notice.boxFile, shown)
                           : texts.storedDataNotRescued(notice.boxFile, shown, notice.unchanged);
    navigator_.queueBanner(text, kBannerTime, {});
    return;
  }
  std::string lost = notice.hidden     ? "; records could not be read, and frames that pass their checks are hidden"
                     : !notice.lostExact ? "; records could not be read, how many is not known"
                     : notice.lost > 0  ? "; " + std::to_string(notice.lost) +
                                             (notice.lost == 1 ? " record" : " records") + " could not be read"
                                        : "";
  kLog.warning("stored data was damaged in " + notice.boxFile + lost + "; " + std::to_string(shown) +
               " records shown; its damaged part is kept in " + notice.copy);
  if (notice.hidden) {
    // Intact records may be among those not shown: no count could be told
    // as "the others are there".
    text = texts.storedDataRecordsHidden(shown, notice.copy);
  } else if (!notice.lostExact) {
    // A count that is only a least would mislead: a zeroed page held dozens.
    text = texts.storedDataRecordsLostUncounted(shown, notice.copy);
  } else if (notice.lost > 0) {
    text = texts.storedDataRecordsLost(notice.lost, shown, notice.copy);
  } else {
    text = texts.storedDataDamaged(shown, notice.copy);
  }
  navigator_.queueBanner(text, kBannerTime, {});
}

std::string settingsRefusalText(const SettingsRefusal& refusal) {
  const S& texts = S::current();
  switch (refusal.kind) {
    case SettingsRefusal::Kind::beyondBounds:
      return texts.settingsNotStoredTooLarge(static_cast<std::int64_t>(kMaxSettingsBytes / 1024),
                                             static_cast<std::int64_t>(kMaxSettingsElements));
    case SettingsRefusal::Kind::directoryId:
      return texts.settingsNotStoredDirectoryId(static_cast<std::int64_t>(kMaxStoredDirectoryIdBytes));
    case SettingsRefusal::Kind::unreadable:
      break;
  }
  return texts.settingsNotStoredUnreadable(refusal.reason);
}

void StoredDataNotices::onSettingsRefused(const SettingsRefusal& refusal) {
  navigator_.queueBanner(settingsRefusalText(refusal), kRefusalBannerTime, {});
}

void installStoredDataNotices() {
  thread_local StoredDataNotices notices(navigatorKey());
  zelvat::IsolatedZelvat().setDamageHandler([](const zelvat::DamageNotice& notice) { notices.onDamage(notice); });
  setSettingsRefusalTeller([](const SettingsRefusal& refusal) { notices.onSettingsRefused(refusal); });
}
