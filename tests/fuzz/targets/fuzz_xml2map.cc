// XML-to-map conversion and dialog-info reading of arbitrary text.
#include "fuzz_common.h"
#include "helper/dialog_parser.h"
#include "morvane/xml2map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = morvane::Xml2Map(fuzzText(data, size)).transform();
  if (document) {
    (void)document->dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)helper::parseDialog(&*document);
  }
  return 0;
}
