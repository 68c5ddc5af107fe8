/*
 * Turns the JSON text given for a prompt into that prompt's chat messages. prompt_messages parses
 * the text, picks a branch by the prompt's name and hands the checked fields to the matching
 * builder; the question prompt goes through qa_args, which also reads its optional lists. The
 * first missing or ill-typed field ends the call with an error, so a builder runs only on complete
 * arguments. Nothing is kept between calls.
 */
#include "tools/vantorel-dev/prompt_args.h"

namespace vantorel::dev {

Result<std::string> string_arg(const Json& args, const char* key) {
    auto value = json_string(args, key);
    if (!value) return make_error("ARGS_JSON needs the text field \"{}\"", key);
    return *value;
}

Result<QaArgs> qa_args(const Json& args) {
    QaArgs out;
    VANTOREL_ASSIGN_OR_RETURN(out.question, string_arg(args, "question"));
    if (args.contains("history")) {
        // An absent list leaves the field empty, but a key that is present must hold a list: a
        // null here is an error, not an empty history.
        if (!args["history"].is_array()) return make_error("\"history\" must be a list");
        for (const Json& turn : args["history"]) {
            auto role = json_string(turn, "role");
            auto text = json_string(turn, "text");
            if (!role || !text || (*role != "user" && *role != "assistant"))
                return make_error(
                    "each history turn needs \"role\" (user or assistant) and \"text\"");
            // The check above let only two roles through, so whatever is not "user" is
            // "assistant".
            out.history.push_back(
                {*role == "user" ? llm::Role::User : llm::Role::Assistant, *text});
        }
    }
    if (args.contains("excerpts")) {
        if (!args["excerpts"].is_array()) return make_error("\"excerpts\" must be a list");
        // The number for an excerpt that brings none: one more than the excerpt before it,
        // starting at 1. Citations of none, 7, none come out as 1, 7, 8.
        unsigned next = 1;
        for (const Json& e : args["excerpts"]) {
            auto name = json_string(e, "file_name");
            auto text = json_string(e, "text");
            if (!name || !text) return make_error("each excerpt needs \"file_name\" and \"text\"");
            auto citation = json_int(e, "citation");
            // The lower bound keeps a negative number from wrapping in the cast to unsigned, the
            // upper one keeps the + 1 below from overflowing.
            if (citation && (*citation < 1 || *citation > 1000000))
                return make_error("an excerpt's \"citation\" must be a number from 1");
            out.excerpts.push_back(
                {*name, citation ? static_cast<unsigned>(*citation) : next, *text});
            next = out.excerpts.back().citation + 1;
        }
    }
    if (args.contains("pinned_names")) {
        if (!args["pinned_names"].is_array()) return make_error("\"pinned_names\" must be a list");
        for (const Json& n : args["pinned_names"]) {
            if (!n.is_string()) return make_error("\"pinned_names\" must hold text");
            out.pinned_names.push_back(n.get<std::string>());
        }
    }
    return out;
}

Result<std::vector<llm::ChatMessage>> prompt_messages(const std::string& what,
                                                      const std::string& args_json) {
    VANTOREL_ASSIGN_OR_RETURN(Json args, parse_json(args_json, "ARGS_JSON"));
    // The branches below look fields up by key, so a list or a bare value is turned away first.
    if (!args.is_object()) return make_error("ARGS_JSON must be an object");
    if (what == "hyde") {
        VANTOREL_ASSIGN_OR_RETURN(std::string query, string_arg(args, "query"));
        return llm::hyde_messages(query);
    }
    if (what == "followups") {
        VANTOREL_ASSIGN_OR_RETURN(std::string question, string_arg(args, "question"));
        VANTOREL_ASSIGN_OR_RETURN(std::string answer, string_arg(args, "answer"));
        return llm::followups_messages(question, answer);
    }
    if (what == "rename") {
        VANTOREL_ASSIGN_OR_RETURN(std::string name, string_arg(args, "name"));
        VANTOREL_ASSIGN_OR_RETURN(std::string extension, string_arg(args, "extension"));
        VANTOREL_ASSIGN_OR_RETURN(std::string content, string_arg(args, "content"));
        return llm::rename_messages(name, extension, content);
    }
    if (what == "qa") {
        VANTOREL_ASSIGN_OR_RETURN(QaArgs qa, qa_args(args));
        return llm::qa_messages(qa.history, qa.question, qa.excerpts, qa.pinned_names);
    }
    // The names in this message are written by hand; a new branch above needs its name added here.
    return make_error("unknown prompt \"{}\" (hyde, followups, rename, qa)", what);
}

}  // namespace vantorel::dev
