/*
 * Streams voicemail recordings from the PBX web API into files in a private temporary folder and
 * tracks one entry per message key. download replaces the key's entry, asks for the message, opens
 * a fresh file and hands stream and descriptor to readInto, which runs on after download has
 * returned. Both coroutines can resume after the manager is gone or the entry was replaced, so
 * after waiting they check the alive token and the entry's id before touching an entry. Listeners
 * are told of changes by key and can query the state from there.
 */
#include "feature_handling/voicemail_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "feature_handling/pbx_web_api.h"
#include "helper/file_helper.h"
#include "logging/logger.h"
#include "net/http_client.h"

namespace feature_handling {
namespace {

namespace fs = std::filesystem;

const logging::Logger kLog("VoicemailDownload");

// Written to disk piece by piece, so a message may exceed the client's
// in-memory limit; this only bounds what a PBX can make us store.
constexpr std::size_t kMaxMessageBytes = std::size_t{512} * 1024 * 1024;

// A string is taken without the quotes dump would add, so id "17" and id 17 both give 17 and lead
// to the same key.
std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::optional<std::uint64_t> contentLength(const net::HttpResponse& head) {
  std::optional<std::string> text = head.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number: "1234" gives 1234, while "12a", an empty text or a value
  // beyond 64 bits gives none, which only leaves the progress unknown.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Ids become part of a file name: nothing but letters, digits and "-".
bool isPlainId(const std::string& id) {
  // Excluding "/" and "." keeps the file inside the folder, and excluding "_" keeps the joined key
  // unambiguous. The unsigned char matters because isalnum is undefined for negative values.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// A folder we made: a real directory (no link), ours, closed to others.
bool isPrivateDir(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link and judge its target.
  if (::lstat(path.c_str(), &st) != 0) return false;
  // The mask covers all group and other bits: 0700 passes, 0750 leaves 050 and is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

VoicemailDownloadManager& VoicemailDownloadManager::instance() {
  // Each thread gets its own manager with its own entries and folder, so the members need no lock.
  thread_local VoicemailDownloadManager manager;
  return manager;
}

VoicemailDownloadManager::~VoicemailDownloadManager() { *alive_ = false; }

std::string VoicemailDownloadManager::keyOf(const std::string& boxId, const std::string& msgId) {
  return boxId + "_" + msgId;
}

std::string VoicemailDownloadManager::msgIdentifier(const Json& message) {
  if (!message.is_object()) return keyOf("", "");
  return keyOf(textOf(message.value("boxid", Json())), textOf(message.value("id", Json())));
}

DownloadState VoicemailDownloadManager::getState(const std::string& key) const {
  auto it = files_.find(key);
  return it == files_.end() ? DownloadState::invalid : it->second.state.state;
}

std::optional<std::string> VoicemailDownloadManager::getFile(const std::string& key) const {
  auto it = files_.find(key);
  return it == files_.end() ? std::nullopt : it->second.state.file;
}

std::optional<FileState> VoicemailDownloadManager::fileState(const std::string& key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return it->second.state;
}

// Finds the entry only while it still belongs to the download with this id. If a key is requested
// twice, with ids 1 and 2, download 1 gets null here and cannot alter the entry of download 2.
VoicemailDownloadManager::Entry* VoicemailDownloadManager::entryOf(const std::string& key, std::uint64_t id) {
  auto it = files_.find(key);
  return it == files_.end() || it->second.id != id ? nullptr : &it->second;
}

void VoicemailDownloadManager::fail(const std::string& key, std::uint64_t id) {
  if (Entry* entry = entryOf(key, id)) entry->state.state = DownloadState::failed;
  notify({VoicemailDownloadChange::downloadFinished, key});
}

std::string VoicemailDownloadManager::ensureStorageDir() {
  if (storageDir_ && isPrivateDir(*storageDir_)) return *storageDir_;
  // A fresh name each time: a fixed one in the shared folder could be taken
  // (or linked elsewhere) by another user first.
  std::string pattern = (fs::temp_directory_path() / "vmdmXXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place and creates the folder with mode 0700, as
  // isPrivateDir requires.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  storageDir_ = pattern;
  return pattern;
}

rt::Task<std::string> VoicemailDownloadManager::getStorageDir() { co_return ensureStorageDir(); }

rt::Task<std::optional<std::string>> VoicemailDownloadManager::download(std::string boxId, std::string msgId) {
  // Expires with the manager. It is a local of the coroutine, so it can still be tested when the
  // members no longer exist.
  std::weak_ptr<bool> alive = alive_;
  const std::string key = keyOf(boxId, msgId);
  // Forgets an earlier download of this message, silently if there was none. Its file stays for
  // now and is unlinked before the new one is created.
  removeFile(key, false, true);
  const std::uint64_t id = nextId_++;
  files_[key] = Entry{FileState{}, id};
  notify({VoicemailDownloadChange::added, key});
  // Checked after the entry exists, so a refused id is also seen as a failed download under its
  // key.
  if (!isPlainId(boxId) || !isPlainId(msgId)) {
    kLog.severe("An error occurred while downloading voicemail: not a message id: " + key);
    fail(key, id);
    co_return std::nullopt;
  }

  std::shared_ptr<net::HttpStream> stream;
  std::optional<std::string> error;
  try {
    auto request = PbxWebApi::instance().downloadMessage(boxId, msgId);
    PbxAnswer answer = co_await request;
    stream = answerStream(answer);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (alive.expired()) co_return std::nullopt;
  if (!stream) {
    if (error) kLog.severe("An error occurred while downloading voicemail: " + *error);
    fail(key, id);
    co_return std::nullopt;
  }
  // Deleted or asked for again meanwhile: this answer is not needed.
  if (!entryOf(key, id)) co_return std::nullopt;

  std::string path;
  try {
    path = ensureStorageDir() + "/temp" + key + ".wav";
  } catch (const std::exception& e) {
    kLog.severe(std::string("An error occurred while creating the directory: ") + e.what());
    fail(key, id);
    co_return std::nullopt;
  }
  // Clears what an earlier download left, since O_EXCL below refuses an existing name; ENOENT is
  // the usual first-time case. An older reader still holding the old file writes to the unlinked
  // one, not into the new one.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    kLog.severe("An error occurred while downloading voicemail: " + std::string(std::strerror(errno)));
    fail(key, id);
    co_return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    kLog.severe("An error occurred while downloading voicemail: " + std::string(std::strerror(errno)));
    fail(key, id);
    co_return std::nullopt;
  }
  const std::optional<std::uint64_t> total = contentLength(stream->head());
  // Not null: nothing has suspended since the entry was last checked.
  Entry* entry = entryOf(key, id);
  entry->state.state = DownloadState::started;
  entry->state.progress = total ? std::optional<double>(0.0) : std::nullopt;
  stream->setMaxBodyBytes(kMaxMessageBytes);
  // Not awaited, so the caller gets the key while reading goes on. From here readInto owns the
  // descriptor and closes it; it takes its arguments by value because it outlives this call.
  readInto(key, id, std::move(stream), fd, path, total).ignoreError();
  co_return key;
}

rt::Task<void> VoicemailDownloadManager::readInto(std::string key, std::uint64_t id,
                                                  std::shared_ptr<net::HttpStream> stream, int fd, std::string path,
                                                  std::optional<std::uint64_t> total) {
  std::weak_ptr<bool> alive = alive_;
  std::uint64_t received = 0;
  std::optional<std::string> failure;
  bool abandoned = false;
  try {
    for (;;) {
      auto reading = stream->next();
      std::optional<std::string> chunk = co_await reading;
      // Looked up anew for each piece and before the end of the stream is considered, so a removed
      // or replaced download is never reported as successful.
      Entry* entry = alive.expired() ? nullptr : entryOf(key, id);
      if (!entry) {
        abandoned = true;
        break;
      }
      if (!chunk) break;
      received += chunk->size();
      // With 250000 of 1000000 bytes this gives 0.25. An announced length of 0 is skipped to avoid
      // dividing by zero.
      if (total && *total > 0) entry->state.progress = static_cast<double>(received) / static_cast<double>(*total);
      writeAll(fd, *chunk);
      notify({VoicemailDownloadChange::downloadProgress, key});
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ::close(fd);
  if (abandoned) co_return;
  // Checked again because an exception from the wait skips the check in the loop.
  Entry* entry = alive.expired() ? nullptr : entryOf(key, id);
  if (!entry) co_return;
  const std::string counts = std::to_string(received) + "/" + (total ? std::to_string(*total) : "unknown");
  if (failure) {
    kLog.info("download failed " + counts + ": " + *failure);
    fail(key, id);
    co_return;
  }
  // Path and state are set before the event, so a listener can fetch the file at once.
  entry->state.file = path;
  entry->state.state = DownloadState::successful;
  kLog.fine("download done " + counts);
  notify({VoicemailDownloadChange::downloadFinished, key});
}

void VoicemailDownloadManager::removeFile(const std::string& key, bool deleteFile, bool optional) {
  auto it = files_.find(key);
  if (it == files_.end()) {
    if (!optional) kLog.finer("removing file failed cause returned FileState was null");
    return;
  }
  // Copied first, as erase destroys the entry. A path is present only after success.
  std::optional<std::string> file = it->second.state.file;
  files_.erase(it);
  if (deleteFile && file) {
    std::error_code ignored;
    fs::remove(*file, ignored);
  }
  notify({VoicemailDownloadChange::removed, key});
}

rt::Task<void> VoicemailDownloadManager::deleteDownload(std::string key) {
  removeFile(key, true, false);
  co_return;
}

rt::Task<void> VoicemailDownloadManager::onExit() {
  if (storageDir_ && !storageDir_->empty()) {
    std::error_code ignored;
    // remove_all removes links inside, never what they point to.
    if (isPrivateDir(*storageDir_)) fs::remove_all(*storageDir_, ignored);
  }
  // Makes the next ensureStorageDir create a new folder.
  storageDir_.reset();
  co_return;
}

}  // namespace feature_handling
