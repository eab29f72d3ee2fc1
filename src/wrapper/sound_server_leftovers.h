#pragma once
// What the sound server's client library leaves behind without a desktop
// session. With no XDG_RUNTIME_DIR, libpulse makes a folder
// "$TMPDIR/pulse-XXXXXXXXXXXX" and a link to it,
// "<config>/pulse/<machine id>-runtime" (config: $XDG_CONFIG_HOME or
// ~/.config), whenever a client looks for the server; the engine's own
// query of the server's defaults and the stack's PulseAudio plugin both do.
// The engine notes what was there when it started and removes what appeared
// while it ran when it stops: the links, the authentication cookie the
// client makes where there is none, the folders the links named (when
// empty) and the configuration folders it made (when empty). With
// XDG_RUNTIME_DIR set it does nothing (the session's runtime folder stays
// the session's).
#include <set>
#include <string>
#include <vector>

namespace pjw {

class SoundServerLeftovers {
 public:
  // Before the first client runs.
  void noteBefore();
  // After the last client has gone.
  void removeNew();

 private:
  bool watching_ = false;
  std::string tmp_;       // $TMPDIR or /tmp
  std::string config_;    // the client's configuration folder (<config>/pulse)
  std::vector<std::string> madeFolders_;  // config folders that did not exist, innermost last
  std::set<std::string> links_;           // what the config folder held before
  std::set<std::string> runtimes_;        // pulse-* folders in tmp_ before
};

}  // namespace pjw
