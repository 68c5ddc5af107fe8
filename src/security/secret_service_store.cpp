#include "security/secret_service_store.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>

namespace vantorel {

namespace {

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
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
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
    GError* error = nullptr;
    std::unique_ptr<SecretService, GObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        out.kind = SecretLookup::Kind::Unavailable;
        out.error = take_message(error, "no Secret Service");
        return out;
    }
    std::unique_ptr<GHashTable, HashUnref> attributes(secret_attributes_build(
        key_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr));
    // SECRET_SEARCH_ALL without UNLOCK: locked items are listed too, and nothing prompts.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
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
    if (secret_item_get_locked(item)) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = "the keyring that holds the entry is locked";
        return out;
    }
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = take_message(error, "cannot read the entry");
        return out;
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
    if (text == nullptr) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = "the entry holds no text";
        return out;
    }
    out.kind = SecretLookup::Kind::Found;
    out.secret = text;
    return out;
}

Status SecretServiceStore::store(std::string_view secret) {
    std::string text(secret);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(
        key_schema(), SECRET_COLLECTION_DEFAULT, "Vantorel index encryption key", text.c_str(),
        nullptr, &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok) return Error(take_message(error, "the Secret Service refused the entry"));
    return {};
}

Status SecretServiceStore::erase() {
    GError* error = nullptr;
    secret_password_clear_sync(key_schema(), nullptr, &error, "service", service_.c_str(),
                               "account", account_.c_str(), nullptr);
    if (error != nullptr) return Error(take_message(error, "cannot remove the entry"));
    return {};
}

}  // namespace vantorel
