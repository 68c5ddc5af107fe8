// `vantorel-dev prompt ...`: the language-model prompt builders, cleaners and rename parser on
// arguments from the command line ("-" reads standard input).
//   prompt hyde|followups|rename|qa ARGS_JSON   {"messages": [{"role", "text"}], "prompt"}
//   prompt clean [--rename] TEXT                {"text"}
//   prompt parse-rename --ext EXT --name NAME OUTPUT   {"names"}
#include <iostream>
#include <iterator>

#include "llm/prompts.h"
#include "tools/vantorel-dev/prompt_args.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// The first argument selects the work: clean and parse-rename are handled on the spot, and any
// other word goes to prompt_messages as the task, with one JSON argument. A successful route
// prints a single JSON object, and a failing one returns through fail before printing it.
// Free-text operands pass through read_arg, which replaces a lone "-" with standard input read to
// its end, whitespace and newlines included.
std::string read_arg(const std::string& arg) {
    if (arg != "-") return arg;
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

Json messages_json(const std::vector<llm::ChatMessage>& messages) {
    Json list = Json::array();
    for (const llm::ChatMessage& m : messages) {
        list.push_back(Json{{"role", std::string(llm::role_text(m.role))}, {"text", m.text}});
    }
    return list;
}

constexpr const char* kCmdPromptUsage =
    "usage: prompt hyde|followups|rename|qa ARGS_JSON | prompt clean [--rename] TEXT | prompt "
    "parse-rename --ext EXT --name NAME OUTPUT";

int run_prompt(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(kCmdPromptUsage);
    // The operands start after the action word. The empty check has to come first, because begin()
    // + 1 is undefined on an empty vector.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    const std::string& what = argv[0];
    if (what == "clean") {
        // The switch is taken out before the operands are counted, so `clean --rename TEXT` still
        // leaves exactly one.
        const bool rename = take_switch(args, "--rename");
        if (args.size() != 1) return fail(kCmdPromptUsage);
        const std::string text = read_arg(args[0]);
        print_json(Json{{"text", rename ? llm::clean_content_for_rename(text)
                                        : llm::clean_content_lines(text)}});
        return 0;
    }
    if (what == "parse-rename") {
        auto ext = take_flag(args, "--ext");
        auto name = take_flag(args, "--name");
        // A flag's own error is reported ahead of the general usage text, which covers an absent
        // flag or a wrong operand count.
        if (!ext.error.empty()) return fail(ext.error);
        if (!name.error.empty()) return fail(name.error);
        if (!ext.present || !name.present || args.size() != 1) return fail(kCmdPromptUsage);
        print_json(Json{{"names", llm::parse_rename_suggestions_filtered(read_arg(args[0]),
                                                                         ext.value, name.value)}});
        return 0;
    }
    if (args.size() != 1) return fail(kCmdPromptUsage);
    // The action word is not checked here: a mistyped one with a single operand also arrives at
    // this call, and any error it returns is what the user sees.
    auto messages = prompt_messages(what, read_arg(args[0]));
    if (!messages.ok()) return fail(messages.error().message());
    Json out = Json::object();
    out["messages"] = messages_json(*messages);
    // Built from the same messages as the list above, so both outputs describe one chat.
    out["prompt"] = llm::ChatFormat::build_chat(*messages).text;
    print_json(out);
    return 0;
}

const SubcommandRegistrar prompt_registrar(
    {"prompt",
     "prompt hyde|followups|rename|qa ARGS_JSON   a task's chat messages and prompt (ARGS_JSON: "
     "{\"query\"}, {\"question\", \"answer\"}, {\"name\", \"extension\", \"content\"} or "
     "{\"history\": [{\"role\", \"text\"}], \"question\", \"excerpts\": [{\"file_name\", "
     "\"citation\", \"text\"}], \"pinned_names\"})\n"
     "prompt clean [--rename] TEXT   chunk text cleaned for a prompt\n"
     "prompt parse-rename --ext EXT --name NAME OUTPUT   the usable names of a rename answer",
     run_prompt});

}  // namespace
}  // namespace vantorel::dev
