// Answers of the provisioning service and configuration documents: the first
// byte picks JSON, YAML, XML or a whole answer (first line: content type).
// A document that is read is laid over a configuration as a provisioning run
// does (within the bounds of what it writes), and the result written as
// settings XML.
#include <stdexcept>

#include "config/config.h"
#include "config/config_error.h"
#include "fuzz_common.h"
#include "provisioning/provisioning_answer.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/written_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text = fuzzText(data + 1, size - 1);
  std::optional<provisioning::ProvisioningDocument> document;
  try {
    switch (data[0] % 4) {
      case 0: document = provisioning::readDocument(provisioning::ProvisioningFormat::json, text); break;
      case 1: document = provisioning::readDocument(provisioning::ProvisioningFormat::yaml, text); break;
      case 2: document = provisioning::readDocument(provisioning::ProvisioningFormat::xml, text); break;
      default: {
        net::HttpResponse response;
        response.statusCode = 200;
        auto line = text.find('\n');
        response.headers.push_back({"Content-Type", text.substr(0, line)});
        response.body = line == std::string::npos ? "" : text.substr(line + 1);
        auto answer = provisioning::readProvisioningAnswer(response);
        document = answer.document;
      }
    }
  } catch (const provisioning::ProvisioningDocumentError&) {
    return 0;
  }
  if (!document || !document->map) return 0;
  (void)document->map->dump(-1, ' ', false, Json::error_handler_t::replace);
  try {
    Config config = provisioning::layOver(Config(), *document);
    (void)config.getXmlText(false);
  } catch (const ConfigFormatError&) {
  } catch (const provisioning::ProvisioningDocumentError&) {
  }
  return 0;
}
