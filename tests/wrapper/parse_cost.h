#pragma once
// What belle-sip's parser costs for the messages the engine's datagram check
// (src/wrapper/datagram_filter.h) lets through: the stream gate's test
// checks that they parse without a stall, bench/wrapper/parse_bench.cc gives
// the figures. Link belle-sip and datagram_filter.cc.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// For each kind of costly line (host labels of 64, user parts of 252,
// routes without a user part, the three mixed), the OPTIONS with as many of
// those lines as the check lets through: the costliest message of that kind
// that reaches the parser. {name, bytes}.
std::vector<std::pair<std::string, std::string>> mostAdmittedMessages();

// The least time of `runs` parses of the message by belle-sip; nothing when
// it does not parse.
std::optional<std::chrono::duration<double, std::milli>> leastParseTime(const std::string& message, int runs);
