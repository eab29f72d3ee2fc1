// The engine's checks file a header under the name belle-sip parses it as:
// every one-letter name, in either case, against belle-sip's own parse.
#include <belle-sip/belle-sip.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "inbound/header_names.h"

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The name belle-sip files the header "<name>: <value>" of a request under,
// with the first value its parser of that name takes; "(dropped)" when it
// takes none of them (it drops a header its parser cannot read).
std::string nameBelleSipFiles(const std::string& name) {
  for (const char* value : {"<sip:a@b.example>;tag=1", "5", "text/plain", "SIP/2.0/UDP h.example;branch=z9hG4bK1",
                            "presence", "timer", "abc@h.example"}) {
    const std::string request =
        "OPTIONS sip:a@b.example SIP/2.0\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n" + name + ": " + value +
        "\r\nContent-Length: 0\r\n\r\n";
    belle_sip_message_t* message = belle_sip_message_parse(request.c_str());
    if (message == nullptr) continue;
    belle_sip_object_ref(message);
    std::string filed;
    for (const belle_sip_list_t* at = belle_sip_message_get_all_headers(message); at; at = at->next) {
      const std::string header = belle_sip_header_get_name(static_cast<belle_sip_header_t*>(at->data));
      if (header != "Call-ID" && header != "CSeq" && header != "Content-Length") filed = lower(header);
    }
    belle_sip_object_unref(message);
    if (!filed.empty()) return filed;
  }
  return "(dropped)";
}

TEST(WrapperHeaderNamesTest, EveryOneLetterNameIsFiledAsBelleSipParsesIt) {
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    for (const char written : {letter, static_cast<char>(std::toupper(letter))}) {
      const std::string name(1, written);
      SCOPED_TRACE(name);
      const std::string ours = lower(std::string(pjw::stackHeaderName(name)));
      const std::string stacks = nameBelleSipFiles(name);
      if (stacks == "(dropped)") {
        // A letter of belle-sip's table whose parser takes only the full
        // name ("k", "x"): the checks still know what it stands for.
        EXPECT_NE(ours, lower(name));
      } else {
        EXPECT_EQ(ours, stacks);
      }
    }
  }
  // A full name is its own.
  EXPECT_EQ(pjw::stackHeaderName("Diversion"), "Diversion");
  EXPECT_EQ(pjw::stackHeaderName(""), "");
}

}  // namespace
