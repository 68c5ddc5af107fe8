// Typed reads of one command's JSON arguments, with the dispatcher's exact error texts. A
// `CommandArgs` belongs to one request and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/result.h"

namespace vantorel {

class CommandArgs {
  public:
    // `args` is the request's argument object; nullopt stands for a raw byte payload.
    CommandArgs(std::string command, std::optional<Json> args);

    // A parameter that must be present and not null.
    template <typename T>
    Result<T> required(std::string_view key) const {
        VANTOREL_ASSIGN_OR_RETURN(const Json* v, lookup(key));
        if (v == nullptr) return missing(key);
        auto r = json_to<T>(*v);
        if (!r.ok()) return invalid(key, r.error().message());
        return r;
    }

    // A parameter that may be absent or null.
    template <typename T>
    Result<std::optional<T>> optional(std::string_view key) const {
        VANTOREL_ASSIGN_OR_RETURN(const Json* v, lookup(key));
        if (v == nullptr || v->is_null()) return std::optional<T>();
        auto r = json_to<T>(*v);
        if (!r.ok()) return invalid(key, r.error().message());
        return std::optional<T>(std::move(r).value());
    }

    // A parameter that must be present, read by `read` (a record's own JSON reader, returning
    // Result<T>); its error text becomes the decoding message, as a mistyped value's does.
    template <typename T, typename Read>
    Result<T> required_with(std::string_view key, Read&& read) const {
        VANTOREL_ASSIGN_OR_RETURN(const Json* v, lookup(key));
        if (v == nullptr) return missing(key);
        Result<T> r = read(*v);
        if (!r.ok()) return invalid(key, r.error().message());
        return r;
    }

    const std::string& command() const { return command_; }
    const std::optional<Json>& raw() const { return args_; }

  private:
    // nullptr when the key is absent; an error for a byte payload.
    Result<const Json*> lookup(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

    std::string command_;
    std::optional<Json> args_;
};

}  // namespace vantorel
