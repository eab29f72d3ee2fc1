#pragma once
// What a registrar may relay on the phone's connection that the stream gate
// refuses: one message for each reason the gate has, each with a body of
// the caller's choosing (a request hidden in it must never be read as the
// registrar's own). Shared by the gate's own test and the tests of the
// whole engine and application.
#include <string>
#include <vector>

struct StreamRefusal {
  enum class Outcome {
    refused,          // answered 4xx, its body left out; the connection stays
    closed,           // its end cannot be known: the connection is closed
    refusedOrClosed,  // either, as the gate frames it
    leftOut,          // an answer: no answer to it, the connection stays
  };
  std::string name;
  std::string reason;  // what the gate reports
  Outcome outcome;
  std::string callId;
  std::string bytes;
};

// The messages, each to `userUri` from a caller behind the registrar (its
// Via names 127.0.0.1:5060 over the transport, TCP or TLS, with rport: the
// answer takes the connection), with `hidden` as (the end of) its body.
// Call-IDs are "outer-<name>@stand-in".
std::vector<StreamRefusal> streamRefusals(const std::string& userUri, const std::string& hidden,
                                          const std::string& transport = "TCP");

// A complete request to `userUri` of the method (MESSAGE, NOTIFY...) with
// the extra lines and body, as a registrar relays it over the transport.
std::string relayedRequest(const std::string& method, const std::string& userUri, const std::string& callId,
                           const std::vector<std::string>& extra, const std::string& body,
                           const std::string& transport = "TCP");

// A check-sync NOTIFY that makes the phone fetch `url`, and a text from
// "sip:hidden-<tag>@<domain of userUri>": what a sender would hide in a
// body. Call-IDs are "hidden-notify-<tag>" and "hidden-message-<tag>".
std::string hiddenCheckSync(const std::string& userUri, const std::string& tag, const std::string& url,
                            const std::string& transport = "TCP");
std::string hiddenText(const std::string& userUri, const std::string& tag, const std::string& transport = "TCP");
