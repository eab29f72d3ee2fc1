#pragma once
// Redirects calls that a loaded library makes to functions of other
// libraries, by rewriting its global offset table. Used to put the engine's
// own code between liblinphone's parts where they offer no hook.
#include <vector>

namespace pjw {

struct Redirect {
  const char* symbol;  // the imported function
  void* target;        // what the library calls instead
};

// Rewrites the imports of the first loaded library whose file name contains
// `library`; answers how many table entries were rewritten (0 when the
// library is not loaded or imports none of the symbols).
int redirectImports(const char* library, const std::vector<Redirect>& redirects);

}  // namespace pjw
