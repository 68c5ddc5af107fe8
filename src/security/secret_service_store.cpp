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

struct SecretApi {
    decltype(&secret_service_get_sync) service_get_sync = nullptr;
    decltype(&secret_attributes_build) attributes_build = nullptr;
    decltype(&secret_service_search_sync) service_search_sync = nullptr;
    decltype(&secret_item_get_locked) item_get_locked = nullptr;
    decltype(&secret_item_load_secret_sync) item_load_secret_sync = nullptr;
    decltype(&secret_item_get_secret) item_get_secret = nullptr;
    decltype(&secret_value_get_text) value_get_text = nullptr;
    decltype(&secret_value_unref) value_unref = nullptr;
    decltype(&secret_password_store_sync) password_store_sync = nullptr;
    decltype(&secret_password_clear_sync) password_clear_sync = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&g_list_free_full) list_free_full = nullptr;
};

// Loaded once for the process and never unloaded (GLib's types stay registered); the error
// says why when it cannot be.
const Result<const SecretApi*>& secret_loaded() {
    static const Result<const SecretApi*> api = []() -> Result<const SecretApi*> {
        static SecretApi a;
        VANTOREL_ASSIGN_OR_RETURN(SharedLibrary lib, SharedLibrary::open(kLibraryName));
        lib.bind("secret_service_get_sync", a.service_get_sync);
        lib.bind("secret_attributes_build", a.attributes_build);
        lib.bind("secret_service_search_sync", a.service_search_sync);
        lib.bind("secret_item_get_locked", a.item_get_locked);
        lib.bind("secret_item_load_secret_sync", a.item_load_secret_sync);
        lib.bind("secret_item_get_secret", a.item_get_secret);
        lib.bind("secret_value_get_text", a.value_get_text);
        lib.bind("secret_value_unref", a.value_unref);
        lib.bind("secret_password_store_sync", a.password_store_sync);
        lib.bind("secret_password_clear_sync", a.password_clear_sync);
        lib.bind("g_error_free", a.error_free);
        lib.bind("g_object_unref", a.object_unref);
        lib.bind("g_hash_table_unref", a.hash_table_unref);
        lib.bind("g_list_free_full", a.list_free_full);
        VANTOREL_TRY(lib.check());
        return &a;
    }();
    return api;
}

// The bound library, once secret_loaded() has succeeded.
const SecretApi& secret() {
    return **secret_loaded();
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
    void operator()(GError* e) const { secret().error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { secret().object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* h) const { secret().hash_table_unref(h); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret().value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { secret().list_free_full(l, secret().object_unref); }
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
        api.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        out.kind = SecretLookup::Kind::Unavailable;
        out.error = take_message(error, "no Secret Service");
        return out;
    }
    std::unique_ptr<GHashTable, HashUnref> attributes(api.attributes_build(
        key_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr));
    // SECRET_SEARCH_ALL without UNLOCK: locked items are listed too, and nothing prompts.
    std::unique_ptr<GList, ItemListFree> items(api.service_search_sync(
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
    if (api.item_get_locked(item)) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = "the keyring that holds the entry is locked";
        return out;
    }
    if (!api.item_load_secret_sync(item, nullptr, &error)) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = take_message(error, "cannot read the entry");
        return out;
    }
    std::unique_ptr<SecretValue, ValueUnref> value(api.item_get_secret(item));
    const gchar* text = value ? api.value_get_text(value.get()) : nullptr;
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
    gboolean ok = secret().password_store_sync(
        key_schema(), SECRET_COLLECTION_DEFAULT, "Vantorel index encryption key", text.c_str(),
        nullptr, &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    wipe_secret(text.data(), text.size());
    if (!ok) return Error(take_message(error, "the Secret Service refused the entry"));
    return {};
}

Status SecretServiceStore::erase() {
    VANTOREL_TRY(secret_loaded());
    GError* error = nullptr;
    secret().password_clear_sync(key_schema(), nullptr, &error, "service", service_.c_str(),
                                 "account", account_.c_str(), nullptr);
    if (error != nullptr) return Error(take_message(error, "cannot remove the entry"));
    return {};
}

}  // namespace vantorel
