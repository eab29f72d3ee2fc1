#include "app/stored_data_notices.h"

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
  std::string lost = !notice.lostExact ? "; records could not be read, how many is not known"
                     : notice.lost > 0  ? "; " + std::to_string(notice.lost) +
                                             (notice.lost == 1 ? " record" : " records") + " could not be read"
                                        : "";
  kLog.warning("stored data was damaged in " + notice.boxFile + lost +
               (notice.copy.empty() ? "; its damaged part could not be kept" : "; its damaged part is kept in " + notice.copy));
  std::string text;
  if (!notice.lostExact) {
    // A count that is only a least would mislead: a zeroed page held dozens.
    text = notice.copy.empty() ? texts.storedDataRecordsLostUncountedNotKept(notice.boxFile)
                               : texts.storedDataRecordsLostUncounted(notice.copy);
  } else if (notice.lost > 0) {
    text = notice.copy.empty() ? texts.storedDataRecordsLostNotKept(notice.lost, notice.boxFile)
                               : texts.storedDataRecordsLost(notice.lost, notice.copy);
  } else {
    text = notice.copy.empty() ? texts.storedDataDamagedNotKept(notice.boxFile) : texts.storedDataDamaged(notice.copy);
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
