#include "helper/box_key_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "zelvat_ce/crypto/aes_gcm_codec.h"

namespace {

SecretSchema boxKeySchema(SecretSchemaFlags flags) {
  return {"de.tovrandel.softphone.BoxKey",
          flags,
          {{"box", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

const SecretSchema* schema() {
  static const SecretSchema kSchema = boxKeySchema(SECRET_SCHEMA_NONE);
  return &kSchema;
}

// The same attributes without the schema's name. gnome-keyring keeps the
// attributes of a locked keyring's items hashed and matches no
// "xdg:schema" against them: a search by the schema finds nothing there,
// and a locked key would look missing.
const SecretSchema* schemaWithoutName() {
  static const SecretSchema kSchema = boxKeySchema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &kSchema;
}

// Key creation is check-then-store in an outside service: two workers doing
// it at once would make two keys and one would lose its values.
std::mutex& keyMutex() {
  static std::mutex m;
  return m;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

std::string describe(GError* error) { return error && error->message ? error->message : "unknown error"; }

GList* searchItems(SecretService* service, const SecretSchema* by, const std::string& folder,
                   const std::string& box, SecretSearchFlags flags) {
  GHashTable* attributes = secret_attributes_build(by, "box", box.c_str(), "folder", folder.c_str(), nullptr);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(service, by, attributes, flags, nullptr, &raw);
  g_hash_table_unref(attributes);
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (error) {
    g_list_free_full(items, g_object_unref);
    throw SecretServiceUnavailable("The secret service did not answer: " + describe(error.get()));
  }
  return items;
}

// The stored key's text, none when no item holds it. Locked items are
// unlocked first (the keyring prompts and this waits for the user); when
// they stay locked the key cannot be told missing, so that fails too.
std::optional<std::string> findStoredKey(const std::string& folder, const std::string& box) {
  GError* raw = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (!service) throw SecretServiceUnavailable("The secret service did not answer: " + describe(error.get()));

  // Unlocking: by box and folder, as locked items show no schema.
  bool locked = false;
  GList* items = searchItems(service.get(), schemaWithoutName(), folder, box,
                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
  for (GList* entry = items; entry; entry = entry->next) {
    if (secret_item_get_locked(SECRET_ITEM(entry->data))) locked = true;
  }
  g_list_free_full(items, g_object_unref);

  // Reading: by the schema too, now that unlocked items show it.
  items = searchItems(service.get(), schema(), folder, box,
                      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
  std::optional<std::string> found;
  for (GList* entry = items; entry && !found; entry = entry->next) {
    auto* item = SECRET_ITEM(entry->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    const gchar* text = secret_value_get_text(value);
    if (text) found = std::string(text);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (!found && locked) throw SecretServiceUnavailable("The keyring stayed locked (its prompt was cancelled).");
  return found;
}

}  // namespace

std::vector<uint8_t> lookupOrCreateBoxKey(const std::string& folder, const std::string& box, bool mayCreate) {
  std::lock_guard lock(keyMutex());
  std::optional<std::string> stored = findStoredKey(folder, box);

  if (stored) {
    gsize length = 0;
    std::unique_ptr<guchar, GFree> bytes(g_base64_decode(stored->c_str(), &length));
    std::fill(stored->begin(), stored->end(), '\0');
    if (length != zelvat::AesGcmValueCodec::kKeySize) {
      throw BoxKeyUnavailable("The key of box \"" + box + "\" in the secret service is malformed.");
    }
    std::vector<uint8_t> key(bytes.get(), bytes.get() + length);
    memset(bytes.get(), 0, length);
    return key;
  }
  if (!mayCreate) {
    throw BoxKeyUnavailable("The key of box \"" + box +
                            "\" is missing from the secret service, but the box holds values sealed with it.");
  }

  std::vector<uint8_t> key = zelvat::AesGcmValueCodec::newKey();
  std::unique_ptr<gchar, GFree> text(reinterpret_cast<gchar*>(g_base64_encode(key.data(), key.size())));
  const std::string label = "Marivelt SoftPhone key of \"" + box + "\"";
  GError* raw = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.get(), nullptr,
                                           &raw, "box", box.c_str(), "folder", folder.c_str(), nullptr);
  std::unique_ptr<GError, ErrorFree> error(raw);
  memset(text.get(), 0, strlen(text.get()));
  if (!ok || error) {
    // No error with a failure: the keyring's prompt (unlock, or a password
    // for a new keyring) was cancelled.
    throw SecretServiceUnavailable("The secret service did not store the key: " +
                                   (error ? describe(error.get()) : std::string("its prompt was cancelled")));
  }
  return key;
}
