/*
 * Fetches the picture of a local contact into one folder, by HTTP download or file copy, and keeps
 * the contact's imagePath in step with what lies there. The target name is the contact's uuid, so
 * a contact has at most one file and a new picture replaces the old. fetchImage does the work for
 * setImage, getAvatar and updatePictures, and stores the record only after the file has been
 * written. Paths read back from a record count only if isOwnPicture accepts them, which guards
 * both handing out and deleting. Blocking file work in the fetch goes through rt::runBlocking.
 */
#include "contacts/local_picture.h"

#include <glib.h>

#include <exception>
#include <filesystem>
#include <fstream>

#include "contacts/contact_context.h"
#include "helper/file_helper.h"
#include "helper/path_helper.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "net/log_safety.h"
#include "provisioning/contact_image_sweep.h"
#include "runtime/async.h"

namespace contacts {
namespace {
namespace fs = std::filesystem;
using helper::StringUtils;

const logging::Logger kLog("local_contact");

std::string schemeOf(const std::string& uri) {
  auto colon = uri.find(':');
  return colon == std::string::npos ? "" : StringUtils::toLower(uri.substr(0, colon));
}

// The local path of a "file" URI: percent-decoded, then with HTML character
// references undone (stored texts keep "&amp;").
std::optional<std::string> filePathOf(const std::string& uri) {
  std::string rest = uri.substr(uri.find(':') + 1);
  if (StringUtils::startsWith(rest, "//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
  }
  char* decoded = g_uri_unescape_string(rest.c_str(), nullptr);
  // GLib returns null for a malformed escape such as "%zz".
  if (!decoded) return std::nullopt;
  std::string path = decoded;
  g_free(decoded);
  return pathFromZelvat(path);
}

// Writes the bytes to the target; off the worker.
bool writeFile(const std::string& target, const std::string& bytes) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Copies a regular file of at most kMaxPictureBytes; off the worker. A FIFO,
// a device or a directory is refused before it is opened.
std::optional<std::string> copyPicture(const std::string& source, const std::string& target) {
  std::error_code ec;
  auto status = fs::status(source, ec);
  // Covers any failure to read the status, not just an absent file; fetchImage does not log this
  // result.
  if (ec || !fs::exists(status)) return std::string("missing");
  if (!fs::is_regular_file(status)) return std::string("not a regular file");
  auto size = fs::file_size(source, ec);
  if (ec) return ec.message();
  // A file of exactly the limit still passes.
  if (size > kMaxPictureBytes) return std::string("larger than 16 MiB");
  // The target exists already when a contact's picture is fetched again; without the option the
  // copy would fail.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Every refusal, and any failure derived from std::exception, ends as a log line and false, so
// fetchImage needs no handler of its own.
rt::Task<bool> download(const std::string& uri, const std::string& target) {
  net::HttpRequest request;
  request.url = uri;
  request.connectTimeout = std::chrono::seconds(1);
  request.timeout = std::chrono::seconds(10);
  request.maxResponseBytes = kMaxPictureBytes;
  std::string shown = net::redactUrl(uri);
  try {
    auto sending = net::HttpClient::send(request);
    net::HttpResponse response = co_await sending;
    if (response.statusCode != 200) {
      kLog.info("failed to fetch local contact image from " + shown + " " + std::to_string(response.statusCode) + "/" +
                response.reasonPhrase);
      co_return false;
    }
    std::string type = response.contentType().value_or("");
    // A missing content type becomes the empty string and is refused too.
    if (!StringUtils::startsWith(type, "image/")) {
      kLog.info("got content " + type + ", that was not acceptable");
      co_return false;
    }
    auto writing = rt::runBlocking([target, body = std::move(response.body)] { return writeFile(target, body); });
    co_return co_await writing;
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpErrorKind::tooLarge) {
      kLog.info("local contact image from " + shown + " refused: larger than 16 MiB");
    } else {
      kLog.info("failed to fetch local contact image from " + shown + ", " + e.what());
    }
  } catch (const std::exception& e) {
    kLog.info("failed to fetch local contact image from " + shown + ", " + e.what());
  }
  co_return false;
}

// True when `path` names a file of the picture folder itself: the folder
// followed by a plain file name, nothing else ("..", a sub-folder or a
// path elsewhere are not), and no directory.
bool isOwnPicture(const std::string& path) {
  fs::path named(path);
  // Compares the text of the paths without resolving them: "<folder>/../x" has the parent
  // "<folder>/.." and fails.
  if (named.parent_path() != fs::path(contactImageFolder())) return false;
  // "<folder>/.." passes the parent test, as its parent is the folder; its last part ".." is
  // refused here.
  if (!isPlainFileName(named.filename().string())) return false;
  std::error_code ec;
  // The link itself is examined, not its destination. A path with no file behind it is accepted,
  // so updatePictures checks existence separately.
  return !fs::is_directory(fs::symlink_status(named, ec));
}

}  // namespace

// Both the fetch target and isOwnPicture build on this path. If it changes, stored paths no longer
// match and updatePictures clears them.
std::string contactImageFolder() { return getBasePath(PathType::cachedFiles, provisioning::kContactImageFolder); }

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// True means a new picture was written and the record stored. False also covers having nothing to
// do: no uri, or an imagePath already set. A failed fetch leaves the record unchanged, so a later
// call tries again.
rt::Task<bool> fetchImage(std::shared_ptr<LocalContact> contact, LocalFiles localFiles) {
  std::string uri = contact->uri.value_or("");
  if (uri.empty() || !contact->imagePath.value_or("").empty()) co_return false;
  if (!isPlainFileName(contact->uuid)) {
    // The uuid names the file: anything else could write outside the folder.
    kLog.info("contact uuid is no plain file name, no picture fetched");
    co_return false;
  }
  std::string target = (fs::path(contactImageFolder()) / contact->uuid).string();
  std::string scheme = schemeOf(uri);
  bool fetched = false;
  if (StringUtils::startsWith(scheme, "http")) {
    auto downloading = download(uri, target);
    fetched = co_await downloading;
  } else if (scheme == "file") {
    if (localFiles != LocalFiles::copied) {
      // Only a file the user chose is read; a stored or provisioned address is not.
      kLog.info("local contact image from a file address is only taken when chosen");
      co_return false;
    }
    auto source = filePathOf(uri);
    if (!source) co_return false;
    auto copying = rt::runBlocking([source = *source, target] { return copyPicture(source, target); });
    std::optional<std::string> failure = co_await copying;
    if (failure && *failure != "missing") kLog.info("failed to copy local contact image from " + uri + ", " + *failure);
    fetched = !failure && fileExists(target);
  }
  if (!fetched) co_return false;
  contact->imagePath = target;
  auto storing = storeLocalContact(*contact);
  co_await storing;
  co_return true;
}

// The order matters: deleteImage clears uri, so the new one is set afterwards, and fetchImage
// returns at once while imagePath is filled. Deleting later would also remove the new file, which
// has the same name.
rt::Task<bool> setImage(std::shared_ptr<LocalContact> contact, std::string image) {
  if (contact->imagePath) deleteImage(*contact);
  contact->uri = std::move(image);
  auto fetching = fetchImage(contact, LocalFiles::copied);
  co_return co_await fetching;
}

// Changes the record in memory only; storing it is left to the caller. Both fields are cleared
// even if the file is foreign or cannot be deleted.
void deleteImage(LocalContact& contact) {
  std::optional<std::string> path = contact.imagePath;
  contact.imagePath.reset();
  contact.uri.reset();
  try {
    if (path && !path->empty()) {
      if (isOwnPicture(*path)) {
        deleteFile(path);
      } else {
        kLog.info("local image is not in the picture folder, not deleted");
      }
    }
  } catch (const std::exception& e) {
    kLog.warning("error deleting local image", e.what());
  }
}

rt::Task<std::optional<std::string>> getAvatar(std::shared_ptr<LocalContact> contact) {
  if (contact->imagePath.value_or("").empty()) {
    if (contact->uri.value_or("").empty()) co_return std::nullopt;
    auto fetching = fetchImage(contact);
    bool fetched = co_await fetching;
    if (!fetched) co_return std::nullopt;
  }
  // imagePath has a value here: it was non-empty on entry or fetchImage has just set it. A stored
  // path outside the picture folder is not handed out.
  if (!isOwnPicture(*contact->imagePath)) co_return std::nullopt;
  co_return contact->imagePath;
}

// Works on copies, so the caller sees the results only through the store. The first pass fetches
// what is lacking, one record at a time; the second drops paths that are empty, foreign or without
// a file. The uri stays, so a dropped picture can be fetched again by a later call.
rt::Task<void> updatePictures(LocalContactMap contacts) {
  std::vector<std::shared_ptr<LocalContact>> records;
  for (const auto& [uuid, record] : contacts) records.push_back(std::make_shared<LocalContact>(record));
  for (const auto& record : records) {
    auto fetching = fetchImage(record);
    co_await fetching;
  }
  for (const auto& record : records) {
    if (!record->imagePath) continue;
    const std::string& path = *record->imagePath;
    if (!path.empty() && isOwnPicture(path) && fileExists(path)) continue;
    record->imagePath.reset();
    // One store after the other: each writes the whole section.
    auto storing = storeLocalContact(*record);
    co_await storing;
  }
}

}  // namespace contacts
