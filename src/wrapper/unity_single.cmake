# The engine's sources that are compiled alone in a batched build (their
# file-local names clash with a neighbour's); the fuzz sub-build batches the
# same sources and reads this list too.
set(SOFTPHONE_WRAPPER_UNITY_SINGLE
  engine_calls.cc
  engine_events.cc
  refer_progress.cc
  register_outcome.cc
  inbound/request_screen.cc
  resolver_names.cc
  sent_refers.cc
  inbound/udp_guard.cc)
