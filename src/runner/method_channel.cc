#include "method_channel.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {
constexpr const char* kChannelName = "de.tovrandel";

std::unique_ptr<MethodChannel> gChannel;

struct FormatRow {
  std::vector<const char*> lcTimeValues;
  const char* dateFormat;
  const char* timeFormat;
};

// Tried in order; the first row that names the value wins.
const std::vector<FormatRow>& formatTable() {
  static const std::vector<FormatRow> table = {
      {{"de_DE.UTF-8", "fi_FI.UTF-8", "no_NO.UTF-8", "pl_PL.UTF-8", "cs_CZ.UTF-8", "sk_SK.UTF-8", "sl_SI.UTF-8",
        "hr_HR.UTF-8", "ro_RO.UTF-8", "bg_BG.UTF-8"},
       "dd.MM.yyyy",
       "HH:mm:ss"},
      {{"en_US.UTF-8"}, "MM/dd/yyyy", "hh:mm:ss a"},
      {{"en_GB.UTF-8", "el_GR.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "en_AU.UTF-8", "en_NZ.UTF-8"},
       "dd/MM/yyyy",
       "HH:mm:ss"},
      {{"nl_NL.UTF-8", "pt_PT.UTF-8", "da_DK.UTF-8", "hi_IN.UTF-8"}, "dd-MM-yyyy", "HH:mm:ss"},
      {{"sv_SE.UTF-8", "hu_HU.UTF-8", "zh_CN.UTF-8"}, "yyyy-MM-dd", "HH:mm:ss"},
  };
  return table;
}

std::pair<std::string, std::string> formatsFor(const std::string& lcTime) {
  for (const auto& row : formatTable()) {
    for (const char* value : row.lcTimeValues) {
      if (lcTime == value) return {row.dateFormat, row.timeFormat};
    }
  }
  return {"", ""};
}
}  // namespace

std::string exec(const char* command) {
  std::array<char, 128> buffer{};
  std::string result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  if (!pipe) throw std::runtime_error("popen() failed!");
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) result += buffer.data();
  return result;
}

ChannelMap localeFormatsFromOutput(const std::string& localeOutput) {
  ChannelMap result;
  std::istringstream lines(localeOutput);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("LC_TIME") == std::string::npos) continue;
    auto eq = line.find('=');
    std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
    std::erase(value, '"');
    auto [date, time] = formatsFor(value);
    result["date_format"] = date;  // a later LC_TIME line overrides an earlier one
    result["time_format"] = time;
  }
  return {{"date_format", result["date_format"]}, {"time_format", result["time_format"]}};
}

ChannelMap getLocaleFormatStrings() {
  try {
    return localeFormatsFromOutput(exec("locale"));
  } catch (const std::exception& e) {
    g_warning("%s", e.what());
    return {{"date_format", ""}, {"time_format", ""}};
  }
}

void methodCallHandler(const std::string& method, const ChannelValue&, ReplyFn reply) {
  if (method == "getLocaleSettings") {
    reply(MethodReply::success(getLocaleFormatStrings()));
    return;
  }
  reply(MethodReply::notImplemented());
}

MethodChannel* registerMethodChannel(GApplication*) {
  if (!gChannel) {
    gChannel = std::make_unique<MethodChannel>(kChannelName);
    gChannel->setRunnerHandler(methodCallHandler);
  }
  return gChannel.get();
}

void deregisterMethodChannel() {}
