#pragma once
// The texts of desktop notices in the worker's language. Texts with values
// keep their placeholders ("Call from {remote}"); the notice fills them.
#include <string>

class S;

struct LocalizedMessages {
  std::string actionDecline;
  std::string actionAnswer;
  std::string newMessageFrom;
  std::string newMessagesFrom;
  std::string newMessagesInXChats;
  std::string callFrom;
  std::string registrationFailed;
  std::string missedCall;
  std::string missedCallsNotification;
  std::string notificationVoicemail;
  std::string notificationVoicemails;
};

LocalizedMessages getWithLocale(const S& texts);
