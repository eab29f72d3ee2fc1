#pragma once
// The worker's "config" box, reached through its store helper, as the
// configuration code sees it (ConfigBox): values are decoded into section
// objects, StoredMap and texts and encoded back (config/config_box_value.h),
// and a watch of one key is live when listen() completes.
//
//   setConfigBoxSource(&ZelvatConfigSource::instance());   // once per worker
//
// When the helper cannot give the box (no store, no key from the secret
// service), configBox() yields none after a WARNING, so the configuration
// behaves as without a store; the next call asks the helper again.
#include <memory>

#include "config/config_box.h"
#include "helper/zelvat_helper.h"

class ZelvatConfigSource : public ConfigBoxSource {
 public:
  // The calling worker's source, made on first use.
  static ZelvatConfigSource& instance();
  rt::Task<std::shared_ptr<ConfigBox>> configBox() override;

  // The ConfigBox view of an open box proxy.
  static std::shared_ptr<ConfigBox> wrap(ZelvatHelper::BoxPtr box);

 private:
  ZelvatConfigSource() = default;
  ZelvatHelper::BoxPtr proxy_;
  std::shared_ptr<ConfigBox> box_;
};
