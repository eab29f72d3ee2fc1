#include "helper/box_key_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "zelvat_ce/crypto/aes_gcm_codec.h"

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "de.tovrandel.softphone.BoxKey",
      SECRET_SCHEMA_NONE,
      {{"box", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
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
struct SecretFree {
  void operator()(gchar* s) const { secret_password_free(s); }
};
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

std::string describe(GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

std::vector<uint8_t> lookupOrCreateBoxKey(const std::string& folder, const std::string& box, bool mayCreate) {
  std::lock_guard lock(keyMutex());
  GError* raw = nullptr;
  std::unique_ptr<gchar, SecretFree> stored(
      secret_password_lookup_sync(schema(), nullptr, &raw, "box", box.c_str(), "folder", folder.c_str(), nullptr));
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (error) throw BoxKeyUnavailable("The secret service did not answer: " + describe(error.get()));

  if (stored) {
    gsize length = 0;
    std::unique_ptr<guchar, GFree> bytes(g_base64_decode(stored.get(), &length));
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
  raw = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.get(), nullptr,
                                           &raw, "box", box.c_str(), "folder", folder.c_str(), nullptr);
  error.reset(raw);
  memset(text.get(), 0, strlen(text.get()));
  if (!ok || error) throw BoxKeyUnavailable("The secret service did not store the key: " + describe(error.get()));
  return key;
}
