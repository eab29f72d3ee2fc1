#include "app/stored_data_notices.h"

#include "l10n/s.h"
#include "logging/logger.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"

namespace {
const logging::Logger kLog("StoredDataNotices");
}  // namespace

void StoredDataNotices::onDamage(const zelvat::DamageNotice& notice) {
  // Every connection of the store front hears of all damage found so far.
  std::string key = notice.copy.empty() ? notice.boxFile : notice.copy;
  if (!told_.insert(key).second) return;
  kLog.warning("stored data was damaged in " + notice.boxFile +
               (notice.copy.empty() ? "; its damaged part could not be kept" : "; its damaged part is kept in " + notice.copy));
  const S& texts = S::current();
  navigator_.queueBanner(notice.copy.empty() ? texts.storedDataDamagedNotKept(notice.boxFile)
                                             : texts.storedDataDamaged(notice.copy),
                         kBannerTime, {});
}

void installStoredDataNotices() {
  thread_local StoredDataNotices notices(navigatorKey());
  zelvat::IsolatedZelvat().setDamageHandler([](const zelvat::DamageNotice& notice) { notices.onDamage(notice); });
}
