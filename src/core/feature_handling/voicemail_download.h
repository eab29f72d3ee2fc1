#pragma once
// VoicemailDownloadManager: fetches the sound of a voicemail message from
// the PBX web API into a file, streamed piece by piece, and announces every
// step per message key. The files live in a private folder made for this
// run (mode 0700, its name beginning "vmdm") in the temporary directory,
// which onExit removes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "helper/json.h"
#include "helper/observe.h"
#include "runtime/task.h"

namespace net {
class HttpStream;
}

namespace feature_handling {

enum class DownloadState { prepared, started, successful, failed, invalid };

struct FileState {
  DownloadState state = DownloadState::prepared;
  std::optional<std::string> file;  // once successful
  // Received bytes over the announced length; none while the answer gave
  // no length.
  std::optional<double> progress = 0.0;
};

// Positions are the notifier's event kinds: never reorder (2 is never sent).
enum class VoicemailDownloadChange { added, removed, unused, downloadProgress, downloadFinished };
// The value is the message key.
using VoicemailDownloadEvent = ChangeEvent<VoicemailDownloadChange, std::string>;

class VoicemailDownloadManager : public Notifier<VoicemailDownloadEvent> {
 public:
  // The main worker's instance, made on first use.
  static VoicemailDownloadManager& instance();
  ~VoicemailDownloadManager() override;

  // The key of a message: "boxid" and "id" joined by "_" ("3_17"), so that
  // box 31 message 7 and box 3 message 17 differ.
  static std::string msgIdentifier(const Json& message);
  static std::string keyOf(const std::string& boxId, const std::string& msgId);

  DownloadState getState(const std::string& key) const;
  std::optional<std::string> getFile(const std::string& key) const;
  std::optional<FileState> fileState(const std::string& key) const;

  // Starts the download; the key once reading has begun, none when it
  // could not start.
  rt::Task<std::optional<std::string>> download(std::string boxId, std::string msgId);
  // Drops the entry and deletes its file.
  rt::Task<void> deleteDownload(std::string key);
  // The download folder, made on first use (again after onExit).
  rt::Task<std::string> getStorageDir();
  // Removes the folder with everything in it.
  rt::Task<void> onExit();

 private:
  VoicemailDownloadManager() : Notifier(Notifier::oneCbPerEvtType(5)) {}
  struct Entry {
    FileState state;
    std::uint64_t id = 0;
  };
  void removeFile(const std::string& key, bool deleteFile, bool optional);
  // The folder, made anew when it is missing or not ours; throws when it
  // cannot be made.
  std::string ensureStorageDir();
  rt::Task<void> readInto(std::string key, std::uint64_t id, std::shared_ptr<net::HttpStream> stream, int fd,
                          std::string path, std::optional<std::uint64_t> total);
  Entry* entryOf(const std::string& key, std::uint64_t id);
  void fail(const std::string& key, std::uint64_t id);

  std::map<std::string, Entry> files_;
  std::optional<std::string> storageDir_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace feature_handling
