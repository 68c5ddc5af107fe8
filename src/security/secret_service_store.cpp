#include "security/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "core/secure_memory.h"
#include "core/shared_library.h"

namespace vantorel {

namespace {

// libsecret is loaded on the first keyring call rather than linked: with GIO, D-Bus and
// libgcrypt behind it, it is over a dozen libraries that every process start would map and
// relocate, although only opening the index asks the keyring. GLib's own calls are bound
// through the same handle (GLib is a dependency of libsecret), so a process that never
// touches the keyring does not load GLib either.
constexpr const char* kLibraryName = "libsecret-1.so.0";

#define VANTOREL_SECRET_SYMBOLS(X)  \
    X(secret_service_get_sync)      \
    X(secret_attributes_build)      \
    X(secret_service_search_sync)   \
    X(secret_item_get_locked)       \
    X(secret_item_load_secret_sync) \
    X(secret_item_get_secret)       \
    X(secret_value_get_text)        \
    X(secret_value_unref)           \
    X(secret_password_store_sync)   \
    X(secret_password_clear_sync)   \
    X(g_error_free)                 \
    X(g_object_unref)               \
    X(g_hash_table_unref)           \
    X(g_list_free_full)

// Loaded once for the process and never unloaded (GLib's types stay registered); the error
// says why when it cannot be.
VANTOREL_LIBRARY_ON_FIRST_USE(SecretApi, secret_loaded, kLibraryName, VANTOREL_SECRET_SYMBOLS)

// The bound library, once secret_loaded() has succeeded.
const SecretApi& secret() {
    return *secret_loaded();
}

const SecretSchema* key_schema() {
    // DONT_MATCH_NAME: the entry is found by its attributes alone, whichever program
    // wrote it.
    static const SecretSchema schema = {"com.vantorel.app.DatabaseKey",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { secret().g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { secret().g_object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* h) const { secret().g_hash_table_unref(h); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret().secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { secret().g_list_free_full(l, secret().g_object_unref); }
};

std::string take_message(GError*& error, std::string_view fallback) {
    std::unique_ptr<GError, GErrorFree> owned(error);
    error = nullptr;
    return owned ? std::string(owned->message) : std::string(fallback);
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

SecretLookup SecretServiceStore::lookup() {
    SecretLookup out;
    if (const auto& loaded = secret_loaded(); !loaded.ok()) {
        out.kind = SecretLookup::Kind::Unavailable;
        out.error = loaded.error().message();
        return out;
    }
    const SecretApi& api = secret();
    GError* error = nullptr;
    std::unique_ptr<SecretService, GObjectUnref> service(
        api.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        out.kind = SecretLookup::Kind::Unavailable;
        out.error = take_message(error, "no Secret Service");
        return out;
    }
    std::unique_ptr<GHashTable, HashUnref> attributes(api.secret_attributes_build(
        key_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr));
    // SECRET_SEARCH_ALL without UNLOCK: locked items are listed too, and nothing prompts.
    std::unique_ptr<GList, ItemListFree> items(api.secret_service_search_sync(
        service.get(), key_schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error));
    if (error != nullptr) {
        out.kind = SecretLookup::Kind::Unavailable;
        out.error = take_message(error, "search failed");
        return out;
    }
    if (!items) {
        out.kind = SecretLookup::Kind::NotStored;
        return out;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (api.secret_item_get_locked(item)) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = "the keyring that holds the entry is locked";
        return out;
    }
    if (!api.secret_item_load_secret_sync(item, nullptr, &error)) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = take_message(error, "cannot read the entry");
        return out;
    }
    std::unique_ptr<SecretValue, ValueUnref> value(api.secret_item_get_secret(item));
    const gchar* text = value ? api.secret_value_get_text(value.get()) : nullptr;
    if (text == nullptr) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = "the entry holds no text";
        return out;
    }
    out.kind = SecretLookup::Kind::Found;
    out.secret = text;
    return out;
}

Status SecretServiceStore::store(std::string_view secret_text) {
    VANTOREL_TRY(secret_loaded());
    std::string text(secret_text);
    GError* error = nullptr;
    gboolean ok = secret().secret_password_store_sync(
        key_schema(), SECRET_COLLECTION_DEFAULT, "Vantorel index encryption key", text.c_str(),
        nullptr, &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    wipe_secret(text.data(), text.size());
    if (!ok) return Error(take_message(error, "the Secret Service refused the entry"));
    return {};
}

Status SecretServiceStore::erase() {
    VANTOREL_TRY(secret_loaded());
    GError* error = nullptr;
    secret().secret_password_clear_sync(key_schema(), nullptr, &error, "service", service_.c_str(),
                                        "account", account_.c_str(), nullptr);
    if (error != nullptr) return Error(take_message(error, "cannot remove the entry"));
    return {};
}

}  // namespace vantorel
