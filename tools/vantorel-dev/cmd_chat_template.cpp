// `vantorel-dev chat-template [--model FILE | --tokenizer FILE] MESSAGES_JSON`: the chat
// prompt of a list of messages ([{"role", "content"}], "-" reads standard input) as
// {"prompt"}, with its token ids {"ids"} when a tokenizer is given (a tokenizer.json, or the
// one a GGUF model file carries).
#include <iostream>
#include <iterator>

#include "llm/gguf_tokenizer.h"
#include "llm/templates.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

Result<std::vector<llm::ChatMessage>> parse_messages(const std::string& text) {
    VANTOREL_ASSIGN_OR_RETURN(Json j, parse_json(text, "MESSAGES_JSON"));
    if (!j.is_array())
        return make_error("MESSAGES_JSON must be a list of {{\"role\", \"content\"}}");
    std::vector<llm::ChatMessage> out;
    for (const Json& m : j) {
        auto role = json_string(m, "role");
        auto content = json_string(m, "content");
        if (!role || !content)
            return make_error("each message needs the text fields \"role\" and \"content\"");
        llm::ChatMessage msg;
        if (*role == "system") {
            msg.role = llm::Role::System;
        } else if (*role == "user") {
            msg.role = llm::Role::User;
        } else if (*role == "assistant") {
            msg.role = llm::Role::Assistant;
        } else {
            return make_error("unknown role \"{}\" (system, user or assistant)", *role);
        }
        msg.text = *content;
        out.push_back(std::move(msg));
    }
    return out;
}

int run_chat_template(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    auto model = take_flag(args, "--model");
    auto tokenizer = take_flag(args, "--tokenizer");
    if (!model.error.empty()) return fail(model.error);
    if (!tokenizer.error.empty()) return fail(tokenizer.error);
    if (args.size() != 1 || (model.present && tokenizer.present))
        return fail("usage: chat-template [--model FILE | --tokenizer FILE] MESSAGES_JSON");
    std::string text = args[0];
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});
    auto messages = parse_messages(text);
    if (!messages.ok()) return fail(messages.error().message());
    const llm::ChatPrompt prompt = llm::ChatFormat::build_chat(*messages);
    Json out = Json::object();
    if (model.present || tokenizer.present) {
        Result<ml::Tokenizer> tok = make_error("no tokenizer");
        if (tokenizer.present) {
            tok = ml::Tokenizer::from_file(tokenizer.value);
        } else {
            auto file = ml::GgufFile::open(model.value);
            if (!file.ok()) return fail(file.error().message());
            tok = llm::tokenizer_from_gguf(*file);
        }
        if (!tok.ok()) return fail(tok.error().message());
        auto ids = llm::encode_chat(*tok, prompt);
        if (!ids.ok()) return fail(ids.error().message());
        out["ids"] = *ids;
    }
    out["prompt"] = prompt.text;
    print_json(out);
    return 0;
}

const SubcommandRegistrar chat_template_registrar(
    {"chat-template",
     "chat-template [--model FILE | --tokenizer FILE] MESSAGES_JSON   the chat prompt of "
     "[{\"role\", \"content\"}, ...] (\"-\": standard input), with its token ids given a "
     "tokenizer",
     run_chat_template});

}  // namespace
}  // namespace vantorel::dev
