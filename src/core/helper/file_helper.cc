/*
 * Wraps file reading, writing, copying and deleting, and the GTK file choosers. Most file
 * functions report failure through their return value, while writeAll() throws. The three select
 * functions each build a chooser and pass it to runChooser(), which returns at once; the chosen
 * path reaches `done` later, from the main loop.
 */
#include "helper/file_helper.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "config/uuid_gen.h"
#include "helper/path_helper.h"
#include "logging/logger.h"

namespace fs = std::filesystem;

namespace {
const logging::Logger kLog("file_helper");
}  // namespace

// write() may take only part of the data: if 4 of 10 bytes go out, the next round starts at offset
// 4 with 6 left. The caller keeps ownership of the descriptor.
void writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same piece is tried
      // again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> readTextFile(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    kLog.info("cannot read " + path);
    return std::nullopt;
  }
  // Built with the length, so zero bytes inside the file do not cut the text short.
  std::string text(contents, length);
  g_free(contents);
  return text;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool deleteFile(const std::optional<std::string>& path) {
  // True means nothing is left to delete, so no path and a missing file both count as success.
  if (!path) return true;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return true;
  // remove() gives false without an error when the file vanished after the check above; that is
  // success too.
  if (!fs::remove(*path, ec) && ec) {
    kLog.info("deleting file failed, " + ec.message());
    return false;
  }
  return true;
}

std::optional<std::string> copyFileTo(const std::string& source, const std::string& target) {
  std::error_code ec;
  if (fs::exists(target, ec)) {
    kLog.info("File already exists, do not override");
    return std::nullopt;
  }
  // copy_options::none refuses to overwrite, so a file that appears meanwhile stays.
  if (!fs::copy_file(source, target, fs::copy_options::none, ec)) {
    kLog.info("copying file " + fs::path(source).filename().string() + " failed, " + ec.message());
    return std::nullopt;
  }
  return target;
}

// Only the new UUID is passed as the name, so the source's own name and extension are not kept.
std::optional<std::string> copyFileWithUuidTarget(const std::string& source) {
  return copyFileTo(source, getBasePath(PathType::appFiles, std::nullopt, newRandomUuid()));
}

namespace {

bool isUuidName(const std::string& name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    // Hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12: the first is at 8, the
    // next at 8 + 1 + 4 = 13.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool deleteOwnUuidCopy(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path file(path);
  // The whole file name must be a UUID; with ".png" added it has 40 characters and is refused.
  if (path.empty() || !isUuidName(file.filename().string())) return false;
  fs::path folder;
  try {
    // Both folders are resolved before they are compared, so links or ".." in either spelling do
    // not matter.
    folder = fs::weakly_canonical(fs::path(getBasePath(PathType::appFiles)), error);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  if (error) return false;
  // Only the parent is resolved: resolving the file itself would hide that the last name is a
  // link.
  const fs::path parent = fs::weakly_canonical(file.parent_path(), error);
  if (error || parent != folder) return false;
  // symlink_status: a link is never followed, only a plain file goes.
  if (!fs::is_regular_file(fs::symlink_status(file, error)) || error) return false;
  // Unlike deleteFile(), a file already gone gives false here.
  return fs::remove(file, error) && !error;
}

namespace {

// Shows the chooser and hands the chosen path (none when cancelled) to `done`.
void runChooser(GtkFileChooserNative* chooser, std::function<void(std::optional<std::string>)> done) {
  // The response comes after this function has returned, so the callback lives on the heap; the
  // handler's unique_ptr frees it.
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                         static_cast<std::function<void(std::optional<std::string>)>*>(data));
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = file;
                         g_free(file);
                       }
                     }
                     // Drops the reference from gtk_file_chooser_native_new(); the path was copied
                     // before, so `done` does not need the dialog.
                     g_object_unref(dialog);
                     (*cb)(path);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void selectFile(FileKind kind, const std::vector<std::string>& allowedExtensions,
                std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  switch (kind) {
    case FileKind::image: gtk_file_filter_add_mime_type(filter, "image/*"); break;
    case FileKind::video: gtk_file_filter_add_mime_type(filter, "video/*"); break;
    case FileKind::audio: gtk_file_filter_add_mime_type(filter, "audio/*"); break;
    case FileKind::custom:
      // Extensions are given without the dot: "wav" becomes "*.wav".
      for (const auto& ext : allowedExtensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      break;
    case FileKind::any: gtk_file_filter_add_pattern(filter, "*"); break;
  }
  // The chooser takes over the filter's floating reference, so it is not released here.
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  runChooser(chooser, std::move(done));
}

void selectSavePath(const std::string& proposedName, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // GTK itself asks before an existing file is chosen, so `done` gets a path the user has
  // confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), proposedName.c_str());
  runChooser(chooser, std::move(done));
}

void selectDirectory(std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  runChooser(chooser, std::move(done));
}
