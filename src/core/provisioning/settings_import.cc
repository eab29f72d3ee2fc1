// Importing and exporting settings XML through the store and files; the
// merge itself is in settings_merge.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "config/cfg_tools.h"
#include "config/xml_document.h"
#include "helper/file_helper.h"
#include "logging/logger.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/settings_merge.h"
#include "provisioning/written_settings.h"

namespace {
const logging::Logger kLog("provisioning");

constexpr std::size_t kMaxImportBytes = 8 * 1024 * 1024;

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read settings file " + path);
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxImportBytes) throw std::runtime_error("settings file too large: " + path);
  }
  if (in.bad()) throw std::runtime_error("cannot read settings file " + path);
  return text;
}
}  // namespace

bool isSettingsXml(const std::string& text) {
  XmlDoc doc = parseXmlDocument(text, nullptr);
  if (!doc || doc->intSubset || doc->extSubset) return false;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  return root && !root->ns && xmlStrEqual(root->name, reinterpret_cast<const xmlChar*>("config"));
}

rt::Task<bool> importConfigXml(std::string text) {
  // applyXml keeps the configuration for text it cannot read; storing that
  // would report an import that did not happen. The refusal is the one of
  // every provisioning path (logged there).
  std::optional<provisioning::ProvisioningDocument> document;
  try {
    document = provisioning::readDocument(provisioning::ProvisioningFormat::xml, text);
  } catch (const provisioning::ProvisioningDocumentError&) {
    co_return false;
  }
  if (!isSettingsXml(document->text)) {
    kLog.warning("import: the text is not a settings XML; nothing stored");
    co_return false;
  }
  auto current = Config::fromMemory();
  Config config = co_await current;
  std::optional<Config> merged;
  try {
    // Refused (logged there) when the settings it results in are beyond
    // what the next read takes.
    merged = provisioning::layOver(config, *document);
  } catch (const provisioning::ProvisioningDocumentError&) {
    co_return false;
  }
  auto stored = CfgTools::store(std::move(*merged));
  co_return co_await stored;
}

rt::Task<bool> importConfigFromFile(std::string path) {
  std::string text = readWholeFile(path);
  auto imported = importConfigXml(std::move(text));
  co_return co_await imported;
}

rt::Task<std::optional<bool>> importConfigFromChosenFileOrCancel() {
  rt::Completer<std::optional<std::string>> chosen;
  selectFile(FileKind::custom, {"xml"}, [chosen](std::optional<std::string> path) mutable { chosen.complete(path); });
  auto waiting = chosen.task();
  std::optional<std::string> path = co_await waiting;
  if (!path) co_return std::nullopt;
  auto imported = importConfigFromFile(*path);
  co_return co_await imported;
}

rt::Task<bool> importConfigFromChosenFile() {
  auto importing = importConfigFromChosenFileOrCancel();
  std::optional<bool> imported = co_await importing;
  co_return imported.value_or(false);
}

bool writeOwnerOnlyFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    kLog.info("cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  bool ok = true;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    kLog.info("cannot write " + path + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
  }
  return ok;
}

rt::Task<bool> exportSettings(std::string path) {
  auto current = Config::fromMemory();
  Config config = co_await current;
  co_return writeOwnerOnlyFile(path, config.getXmlText(true));
}
