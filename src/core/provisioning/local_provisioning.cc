#include "provisioning/local_provisioning.h"

#include <array>
#include <fstream>
#include <sstream>

#include "provisioning/provisioning_exception.h"

namespace provisioning {

std::optional<std::filesystem::path> findLocalProvisioningFile(const std::filesystem::path& directory) {
  static constexpr std::array<const char*, 3> kExtensions = {"xml", "yaml", "json"};
  for (const char* extension : kExtensions) {
    std::filesystem::path candidate = directory / (std::string(kLocalProvisioningStem) + extension);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

ProvisioningFormat localProvisioningFormat(const std::filesystem::path& file) {
  std::string name = file.string();
  if (name.ends_with(".xml")) return ProvisioningFormat::xml;
  if (name.ends_with(".yaml")) return ProvisioningFormat::yaml;
  return ProvisioningFormat::json;
}

ProvisioningDocument readLocalProvisioningFile(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) throw ProvisioningDocumentError("cannot read " + file.string() + ": " + ec.message());
  if (size > kMaxLocalFileBytes) throw ProvisioningDocumentError("file too large: " + file.string());
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw ProvisioningDocumentError("cannot read " + file.string());
  std::string content = text.str();
  requireUtf8(content);
  return readDocument(localProvisioningFormat(file), std::move(content));
}

}  // namespace provisioning
