#pragma once
// Redirects calls that a loaded library makes to functions of other
// libraries, by rewriting its global offset table. Used to put the engine's
// own code between liblinphone's parts where they offer no hook: which
// calls, and why, is redirected_calls.h's table.
#include <string>
#include <vector>

namespace pjw {

struct Redirect {
  const char* symbol;  // the imported function
  void* target;        // what the library calls instead
};

// Rewrites the imports of the first loaded library whose file name contains
// `library`; answers how many table entries were rewritten (0 when the
// library is not loaded or imports none of the symbols). One symbol may
// have several entries (a call and its address taken), so the count says
// nothing about each symbol: see redirectEach.
int redirectImports(const char* library, const std::vector<Redirect>& redirects);

// The same, answering the symbols none of whose entries was rewritten (all
// of them when the library is not loaded): empty when every call of the
// library to each symbol now reaches its target.
std::vector<std::string> redirectEach(const char* library, const std::vector<Redirect>& redirects);

}  // namespace pjw
