/*
 * Keeps a looping player ready for incoming calls, plays short previews and swaps the user's file
 * on disk. A change of the sound section runs through onNewSound, which checks that the file
 * exists and has rebuildPlayer load a new player; playRingtone and stop then work on that player.
 * The choice and the remembered path together decide which file is loaded. There is one manager
 * per thread and its fields have no lock, but other calls can run during a co_await, so loads
 * check a weak flag and a generation number before they store their result.
 */
#include "helper/ringtone_manager.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "helper/file_helper.h"
#include "helper/path_helper.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace fs = std::filesystem;

namespace {

const logging::Logger kLog("RingtoneManager");

constexpr std::array<const char*, 5> kExtensions{".mp3", ".wav", ".m4a", ".aac", ".ogg"};
// Waits before the attempts to move the old file aside.
constexpr std::array<int, 4> kRenameWaitsMs{0, 100, 200, 400};

// Set by stop, cleared when playRingtone begins: a late start is skipped or undone.
thread_local bool tStopRequested = false;
thread_local std::unique_ptr<RingtoneManager> tInstance;

bool supportedExtension(const std::string& extension) {
  std::string lower = helper::StringUtils::toLower(extension);
  return std::any_of(kExtensions.begin(), kExtensions.end(), [&](const char* e) { return lower == e; });
}

std::string appFilesFolder() { return getBasePath(PathType::appFiles); }

}  // namespace

RingtoneManager& RingtoneManager::instance() {
  if (!tInstance) tInstance.reset(new RingtoneManager());
  return *tInstance;
}

void RingtoneManager::resetInstance() { tInstance.reset(); }

RingtoneManager::RingtoneManager() { ready_ = start(); }

RingtoneManager::~RingtoneManager() { disposePlayer(); }

rt::Task<void> RingtoneManager::start() {
  std::weak_ptr<bool> alive = alive_;
  auto listening = startCfgListening({CfgCat::sound});
  co_await listening;
  if (alive.expired()) co_return;
  auto applied = onNewSound(getSound());
  co_await applied;
}

std::string RingtoneManager::standardRingtonePath() {
  return (fs::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "tones" / "Classic1.wav").string();
}

// Compares the stem and the extension without case: "UserRingtone.MP3" matches, while
// "userRingtone.mp3.bak" does not, as its stem is "userRingtone.mp3". So lookup passes over a
// backup made by changeUserRingtone.
bool RingtoneManager::isUserRingtoneName(const std::string& fileName) {
  fs::path name(fileName);
  return helper::StringUtils::toLower(name.stem().string()) == "userringtone" &&
         supportedExtension(name.extension().string());
}

void RingtoneManager::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::sound) return;
  // The pointer form of any_cast gives null for a value of another type instead of throwing.
  const auto* sound = std::any_cast<Sound>(&section);
  if (!sound) return;
  // Errors are caught inside.
  (void)onNewSound(*sound);
}

rt::Task<void> RingtoneManager::onNewSound(Sound sound) {
  kLog.finer(std::string("new config, ownRingtone: ") + (sound.useOwnRingtone.value_or(false) ? "true" : "false"));
  try {
    std::weak_ptr<bool> alive = alive_;
    useOwn_ = sound.useOwnRingtone.value_or(false);
    if (useOwn_) {
      auto looking = userRingtoneExists();
      bool exists = co_await looking;
      if (alive.expired()) co_return;
      if (!exists) {
        // The stored choice follows the missing file.
        useOwn_ = false;
        sound.useOwnRingtone = false;
        auto storing = storeObject(sound);
        co_await storing;
        if (alive.expired()) co_return;
      }
    }
    auto rebuilding = rebuildPlayer();
    co_await rebuilding;
  } catch (...) {
    kLog.fine("failure setup controller onNewConfig");
  }
}

void RingtoneManager::disposePlayer() {
  if (player_) player_->dispose();
  player_.reset();
}

rt::Task<void> RingtoneManager::rebuildPlayer() {
  disposePlayer();
  std::weak_ptr<bool> alive = alive_;
  // Numbers this load, so that of several overlapping ones only the last started is kept. If a
  // settings change loads as 1 and playRingtone, finding no player yet, starts 2, load 1 finds 1
  // != 2 when it ends and disposes its player.
  int generation = ++playerGeneration_;
  auto building = buildPlayer();
  auto built = co_await building;
  // The manager may have gone while the player loaded (a reset of the
  // worker's manager): the player is nobody's then.
  if (alive.expired()) {
    if (built) built->dispose();
    co_return;
  }
  if (generation != playerGeneration_) {
    // A newer choice was made meanwhile; its player wins.
    if (built) built->dispose();
    co_return;
  }
  player_ = std::move(built);
}

rt::Task<std::shared_ptr<media::MediaPlayer>> RingtoneManager::buildPlayer() {
  std::string source;
  // Both are needed: with the choice on but no file remembered, the standard tone is loaded.
  // Members are read only before the wait below, so a load can finish after the manager is gone.
  if (useOwn_ && userFile_) {
    kLog.finer("setup controller user ringtone");
    source = *userFile_;
  } else {
    kLog.finer("setup controller standard ringtone");
    source = standardRingtonePath();
  }
  std::shared_ptr<media::MediaPlayer> player = media::MediaPlayer::create(source);
  try {
    auto initializing = player->initialize();
    co_await initializing;
    player->setLooping(true);
    co_return player;
  } catch (const std::exception& e) {
    kLog.warning("loading ringtone failed", std::string(e.what()));
  }
  player->dispose();
  co_return nullptr;
}

rt::Task<void> RingtoneManager::playRingtone() {
  tStopRequested = false;
  if (!player_) {
    auto rebuilding = rebuildPlayer();
    co_await rebuilding;
  }
  if (!player_ || tStopRequested) {
    kLog.warning(std::string("could not load the ringtone player or stopWasRequested=") +
                 (tStopRequested ? "true" : "false"));
    co_return;
  }
  // The local pointer keeps this player object alive during the wait, even if a rebuild replaces
  // player_ meanwhile.
  std::shared_ptr<media::MediaPlayer> player = player_;
  auto starting = player->play();
  co_await starting;
  kLog.fine("playing ringtone");
  // A stop that came while play() was starting may have found isPlaying() still false and returned
  // without pausing, so it is done again here.
  if (tStopRequested) {
    auto stopping = stop();
    co_await stopping;
  }
}

rt::Task<void> RingtoneManager::stop() {
  tStopRequested = true;
  std::shared_ptr<media::MediaPlayer> player = player_;
  if (!player || !player->isPlaying()) co_return;
  player->pause();
  // The same player serves the next call, so it is rewound to ring from the beginning again.
  auto rewinding = player->seekTo(media::Duration(0));
  co_await rewinding;
  auto pause = rt::delay(kStopPause);
  co_await pause;
  kLog.finer("stopping ringtone");
}

std::optional<std::string> RingtoneManager::lookup() {
  std::error_code ec;
  // symlink_status does not follow links, so a link put in the file's place is not accepted; the
  // folder is then searched anew.
  if (userFile_ && fs::is_regular_file(fs::symlink_status(*userFile_, ec))) return userFile_;
  for (const auto& entry : fs::directory_iterator(appFilesFolder(), ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (isUserRingtoneName(entry.path().filename().string())) return entry.path().string();
  }
  return std::nullopt;
}

rt::Task<bool> RingtoneManager::userRingtoneExists() {
  userFile_ = lookup();
  co_return userFile_.has_value();
}

rt::Task<void> RingtoneManager::playRingtoneExample(bool standard) {
  if (previewPlaying_) co_return;
  if (!standard && !userFile_) {
    kLog.warning("playRingtoneExample: no user ringtone set, nothing to play");
    co_return;
  }
  // Set before the first wait, so a second call during loading is already turned away; both ways
  // out below must clear it.
  previewPlaying_ = true;
  std::shared_ptr<media::MediaPlayer> preview;
  try {
    preview = media::MediaPlayer::create(standard ? standardRingtonePath() : *userFile_);
    auto initializing = preview->initialize();
    co_await initializing;
    preview->setLooping(false);
    auto starting = preview->play();
    co_await starting;
    kLog.info("playing ringtone");
    // A 3 s file waits 3000 ms, a 25 s file or one of unknown length 10000 ms.
    rt::Duration length = std::min<rt::Duration>(preview->duration().value_or(kPreviewLimit), kPreviewLimit);
    auto waiting = rt::delay(length);
    co_await waiting;
    preview->pause();
    auto rewinding = preview->seekTo(media::Duration(0));
    co_await rewinding;
    preview->dispose();
    previewPlaying_ = false;
  } catch (const std::exception& e) {
    kLog.warning("loading ringtone to test failed", std::string(e.what()));
    if (preview) preview->dispose();
    previewPlaying_ = false;
  }
}

rt::Task<bool> RingtoneManager::deleteUserRingtone() {
  kLog.fine("delete user ringtone");
  // changeUserRingtone has useOwn_ off when it calls this, so this refuses only if a settings
  // change turned it on again during the waits and the tone is ringing.
  if (useOwn_ && ringtonePlaying()) co_return false;
  if (auto found = lookup()) {
    userFile_ = found;
    if (!deleteFile(userFile_)) {
      kLog.info("delete user ringtone failed");
      co_return false;
    }
    userFile_.reset();
    useOwn_ = false;
  }
  co_return true;
}

rt::Task<bool> RingtoneManager::changeUserRingtone(std::string path) {
  const bool ownBefore = useOwn_;
  if (ownBefore && ringtonePlaying()) co_return false;
  // The extension of the file name only (a dot in a folder name is none);
  // a kind the lookup would not find again after a restart is refused now.
  std::string extension = fs::path(path).filename().extension().string();
  if (!supportedExtension(extension)) {
    kLog.info("refusing a ringtone of an unsupported kind");
    co_return false;
  }
  // Moves the ringtone player to the standard tone first, so it no longer uses the file about to
  // be renamed.
  if (ownBefore) {
    useOwn_ = false;
    auto rebuilding = rebuildPlayer();
    co_await rebuilding;
  }

  std::optional<std::string> backup;
  if (userFile_) {
    std::string target = *userFile_ + ".bak";
    // Four tries within about 700 ms of waiting (0 + 100 + 200 + 400), for a file that is still in
    // use.
    for (int wait : kRenameWaitsMs) {
      if (wait > 0) {
        auto pause = rt::delay(rt::Duration(wait));
        co_await pause;
      }
      std::error_code ec;
      fs::rename(*userFile_, target, ec);
      if (!ec) {
        backup = target;
        break;
      }
      kLog.fine("renaiming backup file failed - maybe in use: " + ec.message());
    }
    if (!backup) kLog.fine("backup user ringtone failed");
  }

  // After a successful rename this finds only another matching file left in the folder, if there
  // is one. Without a backup it deletes the old file itself, and a failed copy then leaves no user
  // ringtone.
  auto deleting = deleteUserRingtone();
  bool deleted = co_await deleting;
  if (!deleted) {
    useOwn_ = ownBefore;
    co_return false;
  }

  std::string target = (fs::path(appFilesFolder()) / ("userRingtone" + extension)).string();
  auto copying = rt::runBlocking([path, target] { return copyFileTo(path, target); });
  std::optional<std::string> copied = co_await copying;
  if (copied || !backup) {
    deleteFile(backup);
    userFile_ = copied;
  } else {
    kLog.info("copy new ringtone failed - try to backup old ringtone");
    // Cuts the four characters of ".bak" off: "userRingtone.mp3.bak" becomes "userRingtone.mp3"
    // again.
    std::string restored = backup->substr(0, backup->size() - 4);
    std::error_code ec;
    fs::rename(*backup, restored, ec);
    userFile_ = ec ? std::nullopt : std::optional<std::string>(restored);
  }

  // Switched off above and by deleteUserRingtone, the choice is put back before the rebuild, which
  // reads it. The result still tells whether the copy worked, so a restored old file gives false.
  useOwn_ = ownBefore;
  if (useOwn_) {
    auto rebuilding = rebuildPlayer();
    co_await rebuilding;
  }
  co_return copied.has_value();
}
