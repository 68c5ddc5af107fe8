/*
 * Finds one argument by key and builds the error texts that the typed readers in the header
 * return, each naming the key and the command and carrying invalid_argument.
 */
#include "commands/command_args.h"

namespace vantorel {

CommandArgs::CommandArgs(std::string command, std::optional<Json> args)
    : command_(std::move(command)), args_(std::move(args)) {}

Result<const Json*> CommandArgs::lookup(std::string_view key) const {
    if (!args_) {
        return make_error(
            ErrorCode::invalid_argument,
            "invalid args `{}` for command `{}`: command {} expected a value for key {} but the "
            "IPC call used a bytes payload",
            key, command_, command_, key);
    }
    // Arguments that are no object count as having no keys: required then reports a missing key,
    // optional yields empty.
    if (!args_->is_object()) return static_cast<const Json*>(nullptr);
    auto it = args_->find(key);
    if (it == args_->end()) return static_cast<const Json*>(nullptr);
    // Points into args_, so it is valid only while this object lives.
    return &*it;
}

Error CommandArgs::missing(std::string_view key) const {
    return make_error(ErrorCode::invalid_argument,
                      "invalid args `{}` for command `{}`: command {} missing required key {}", key,
                      command_, command_, key);
}

Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return make_error(ErrorCode::invalid_argument, "invalid args `{}` for command `{}`: {}", key,
                      command_, reason);
}

}  // namespace vantorel
