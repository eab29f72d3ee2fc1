#pragma once
// A worker's store front: the only way a worker other than the storage
// worker reaches stored data. It connects to the storage worker (starting it
// when nobody has), opens boxes there and hands out their proxies. Values
// are encoded with this front's own type registry, where the worker
// registers its record adapters right after init().
//
// One front per worker: IsolatedZelvat() returns the calling worker's.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "zelvat_ce/isolate/isolated_box.h"
#include "zelvat_ce/isolate/storage_connection.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

class IsolatedZelvatImpl {
 public:
  struct Limits {
    // How long a connect to a registered storage worker may take.
    rt::Duration connect{10000};
    // How long to wait for a storage worker that another worker is starting.
    rt::Duration startWait{30000};
  };

  IsolatedZelvatImpl();
  ~IsolatedZelvatImpl();
  IsolatedZelvatImpl(const IsolatedZelvatImpl&) = delete;
  IsolatedZelvatImpl& operator=(const IsolatedZelvatImpl&) = delete;

  // Connects (once; again after the storage worker has ended) and sends
  // "init" with the folder of the box files.
  rt::Task<void> init(std::optional<std::string> path);
  // Opens an eager box in the storage worker; the name is lower-cased.
  rt::Task<std::shared_ptr<IsolatedBox>> openBox(std::string name);
  // The proxy of an opened box; ZelvatError when this front has not opened it.
  std::shared_ptr<IsolatedBox> box(const std::string& name) const;
  bool isBoxOpen(const std::string& name) const;
  bool isConnected() const { return connection_ && !connection_->lost(); }

  // The registry values are encoded with (built-in adapters registered).
  TypeRegistryImpl& registry() { return *registry_; }
  void registerAdapter(std::shared_ptr<const TypeAdapter> adapter) { registry_->registerAdapter(std::move(adapter)); }

  void setLimits(Limits limits) { limits_ = limits; }
  // Told of every box the storage worker found damaged, also of those it
  // found before this worker connected (each connection hears of all).
  using DamageHandler = StorageConnection::DamageHandler;
  void setDamageHandler(DamageHandler handler);
  // Calls on the store channel (exposed for the inspection and the tests).
  rt::Task<Json> callStore(const std::string& method, Json args);
  const std::shared_ptr<StorageConnection>& connection() const { return connection_; }

 private:
  rt::Task<void> connect();

  std::shared_ptr<TypeRegistryImpl> registry_;
  std::shared_ptr<StorageConnection> connection_;
  std::map<std::string, std::shared_ptr<IsolatedBox>> boxes_;
  std::map<std::string, rt::Task<std::shared_ptr<IsolatedBox>>> opening_;
  rt::AsyncMutex connectMutex_;
  Limits limits_;
  DamageHandler damageHandler_;
};

// The calling worker's front, made on first use and kept until the worker's
// thread ends.
IsolatedZelvatImpl& IsolatedZelvat();

}  // namespace zelvat
