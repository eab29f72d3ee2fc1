#pragma once
// Shared set-up of the fuzz targets: log records are dropped, so the
// parsers' SEVERE lines about bad input do not flood the output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::setWorkerRecordSink([](const logging::LogRecord&) {});
  return 0;
}

inline std::string fuzzText(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }
