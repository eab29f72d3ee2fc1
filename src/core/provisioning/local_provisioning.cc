/*
 * Finds a settings file by trying fixed names in order, picks its format from the name, and reads
 * it in bounded blocks before handing the text to readDocument. Failures to read surface as
 * ProvisioningDocumentError, with the path in the message.
 */
#include "provisioning/local_provisioning.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "provisioning/provisioning_exception.h"

namespace provisioning {

std::optional<std::filesystem::path> findLocalProvisioningFile(const std::filesystem::path& directory) {
  static constexpr std::array<const char*, 3> kExtensions = {"xml", "yaml", "json"};
  for (const char* extension : kExtensions) {
    std::filesystem::path candidate = directory / (std::string(kLocalProvisioningStem) + extension);
    // With an error code passed, a path that cannot be examined counts as absent instead of
    // throwing, and the next extension is tried.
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
  if (!in) throw ProvisioningDocumentError("cannot read " + file.string());
  // The size taken above need not hold (a file that grows meanwhile, one
  // whose size says nothing): the read stops one byte past the bound.
  std::string content;
  char buffer[64 * 1024];
  while (content.size() <= kMaxLocalFileBytes) {
    // At exactly 8388608 bytes held, left is 1: one more byte proves the file too large, and none
    // ends the loop with the file accepted.
    const std::uintmax_t left = kMaxLocalFileBytes + 1 - content.size();
    in.read(buffer, static_cast<std::streamsize>(std::min<std::uintmax_t>(sizeof buffer, left)));
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    // A short last block also sets the fail state, so its bytes are appended before this test.
    if (!in) break;
  }
  if (in.bad()) throw ProvisioningDocumentError("cannot read " + file.string());
  if (content.size() > kMaxLocalFileBytes) throw ProvisioningDocumentError("file too large: " + file.string());
  requireUtf8(content);
  return readDocument(localProvisioningFormat(file), std::move(content));
}

}  // namespace provisioning
