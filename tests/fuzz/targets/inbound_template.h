#pragma once
// The fuzz target of the engine's way in writes SIP text with placeholders
// the harness fills in: what no input can know (the engine's port, the
// dialog tags of its call and subscriptions, a fresh branch) and what a
// mutation breaks (a body's length), so that mutated messages still reach
// the stack behind the checks instead of failing at the first one.
//
//   {end}            ends a message: each is a datagram of its own, or the
//                    next message on the stream
//   {length}         the length of the body that follows the head it is in
//   {rep:N}...{/rep} the text between, N times (N up to 999999)
//   {name}           a value of the harness (see InboundHarness::values),
//                    e.g. {engine}, {dialog:call}, {via}, {cseq}
//
// Anything else in braces stays as it is.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_inbound {

// The value of a placeholder by its name, false when it names none.
using ValueOf = std::function<bool(std::string_view name, std::string& value)>;

// The messages of the text, placeholders filled in. Each message is cut at
// `limit` bytes: a repeat cannot make more.
std::vector<std::string> expandMessages(std::string_view text, const ValueOf& valueOf, std::size_t limit);

}  // namespace fuzz_inbound
