#pragma once
// Reading the PBX's answers in the feature managers.
#include <exception>
#include <memory>
#include <string>

#include "feature_handling/pbx_web_api.h"
#include "logging/logger.h"

namespace feature_handling {

// The answer as the log shows it: JSON, text, or "null".
inline std::string answerForLog(const PbxAnswer& answer) {
  if (const Json* json = answerJson(answer)) return json->dump();
  if (const std::string* text = answerText(answer)) return *text;
  return "null";
}

// Hands the answer to `use` on the worker while `alive` holds; an error of
// the request or of `use` is logged at FINE after `errorLine`.
template <typename Use>
void whenAnswered(rt::Task<PbxAnswer> request, std::weak_ptr<bool> alive, Use use, const logging::Logger& log,
                  const char* errorLine) {
  request.onDone([request, alive, use, &log, errorLine] {
    if (alive.expired()) return;
    try {
      use(request.result());
    } catch (const std::exception& e) {
      log.fine(errorLine + std::string(e.what()));
    }
  });
}

}  // namespace feature_handling
