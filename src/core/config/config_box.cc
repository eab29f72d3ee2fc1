#include "config/config_box.h"

#include <cxxabi.h>

#include <cstdlib>

namespace {
thread_local ConfigBoxSource* tSource = nullptr;
}

ConfigBoxSource* configBoxSource() { return tSource; }

void setConfigBoxSource(ConfigBoxSource* source) { tSource = source; }

rt::Task<std::shared_ptr<ConfigBox>> currentConfigBox() {
  ConfigBoxSource* source = tSource;
  if (!source) co_return nullptr;
  auto box = source->configBox();
  co_return co_await box;
}

std::string storedTypeName(const std::any& value) {
  if (!value.has_value()) return "Null";
  if (value.type() == typeid(std::string)) return "String";
  int status = 0;
  char* demangled = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : value.type().name();
  std::free(demangled);
  return name;
}
