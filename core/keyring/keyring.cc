#include "core/keyring/keyring.h"

#include <libsecret/secret.h>

#include <vector>

namespace ostrelid::keyring {
namespace {

// Entries carry their service and user as attributes under a schema of our
// own; the label is only what keyring managers show.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "app.ostrelid.Secret";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Takes over a GError and frees it.
Error take(GError* error) {
  Error e{error->message != nullptr ? error->message : "the keyring failed"};
  g_error_free(error);
  return e;
}

bool bus_text(std::string_view s) {
  // g_utf8_validate with a length also refuses NUL bytes.
  return !s.empty() && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

}  // namespace

qn::Result<Entry, Error> Entry::make(std::string_view service, std::string_view user) {
  if (!bus_text(service)) return qn::fail(Error{"the keyring service name is not a text"});
  if (!bus_text(user)) return qn::fail(Error{"the keyring user name is not a text"});
  return Entry(std::string(service), std::string(user));
}

qn::Result<bool, Error> Entry::exists_locked() const {
  // The service's own search call: it lists locked items apart and makes no
  // item objects (libsecret leaks those when nothing reads them).
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return qn::fail(take(error));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
  g_variant_builder_add(&attributes, "{ss}", "service", service_.c_str());
  g_variant_builder_add(&attributes, "{ss}", "user", user_.c_str());
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "SearchItems",
                                           g_variant_new("(a{ss})", &attributes),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(service);
  if (reply == nullptr) return qn::fail(take(error));
  GVariant* locked = g_variant_get_child_value(reply, 1);
  const bool any = g_variant_n_children(locked) > 0;
  g_variant_unref(locked);
  g_variant_unref(reply);
  return any;
}

qn::Result<std::optional<SecretBytes>, Error> Entry::read(const Held&) const {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "service", service_.c_str(), "user", user_.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return qn::fail(take(error));
  }
  if (value == nullptr) {
    // The lookup answers a locked collection, or an unlock prompt nobody
    // answered, as "no such entry"; a caller would then make a new secret
    // over the one it could not read. A search that does not unlock tells
    // the two apart.
    auto locked = exists_locked();
    if (!locked) return qn::fail(locked.error());
    if (*locked) return qn::fail(Error{kLocked});
    return std::optional<SecretBytes>();
  }
  gsize length = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
  SecretBytes secret(std::vector<std::uint8_t>(bytes, bytes + length));
  secret_value_unref(value);  // libsecret wipes its own copy
  return std::optional<SecretBytes>(std::move(secret));
}

qn::Result<void, Error> Entry::write(std::span<const std::uint8_t> secret, const Held&) const {
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream");
  const std::string label = service_ + " " + user_;
  GError* error = nullptr;
  secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                    nullptr, &error, "service", service_.c_str(), "user",
                                    user_.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) return qn::fail(take(error));
  return {};
}

qn::Result<void, Error> Entry::remove(const Held&) const {
  // Through the service object: libsecret's one-call clear leaks when no
  // keyring answers.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return qn::fail(take(error));
  GHashTable* attributes = secret_attributes_build(schema(), "service", service_.c_str(), "user",
                                                   user_.c_str(), nullptr);
  // FALSE without an error means there was nothing to remove.
  secret_service_clear_sync(service, schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error != nullptr) return qn::fail(take(error));
  return {};
}

}  // namespace ostrelid::keyring
