// `vantorel-dev llm-task --model FILE_OR_DIR summary|hyde|followups|rename|qa|audit ARGS_JSON`:
// one generation task on a handle with local model files loaded, printed as {"text",
// "hook_calls"}; the task's error goes to standard error with exit code 1. ARGS_JSON holds the
// task's inputs: {"text"}, {"query"}, {"question", "answer"}, {"name", "extension", "content"},
// the question prompt's arguments with "max_tokens", "temperature" and "sparse", or {"prompt"}.
#include <iostream>
#include <iterator>

#include "llm/llm_tasks.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/prompt_args.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Turns one command line into a single model call and prints the outcome. run_llm_task checks the
// arguments and the JSON before it loads the model, so malformed input fails without paying for
// the load. It then passes the loaded handle to run_task, which picks the branch by task name,
// pulls the inputs that task needs and gathers every outcome into one text and one counter. Errors
// travel back as results and become exit codes only in run_llm_task.
constexpr const char* kCmdLlmTaskUsage =
    "usage: llm-task --model FILE_OR_DIR summary|hyde|followups|rename|qa|audit ARGS_JSON";

Result<Json> run_task(llm::LlmHandle& handle, const std::string& task, const Json& args) {
    size_t hook_calls = 0;
    // Starts as an error so that a branch added later that forgets to set it fails at the check
    // after the chain instead of printing an empty answer.
    Result<std::string> text = make_error("no task");
    // Moves a task's text into the outer variable and hands back only the status, so VANTOREL_TRY
    // can leave run_task on failure.
    auto take = [&](llm::TaskResult r) -> Status {
        if (!r.ok()) return r.error();
        text = std::move(*r);
        return ok_status();
    };
    if (task == "summary") {
        VANTOREL_ASSIGN_OR_RETURN(std::string input, string_arg(args, "text"));
        auto r = llm::summary_task(handle, input, llm::LlmCancel());
        // The summary result is nested: the outer level can fail, and so can the one inside it.
        // Both must be checked before the text is read, which is why take does not fit here.
        if (!r.ok()) return r.error();
        if (!r->ok()) return r->error();
        text = (*r)->text;
        hook_calls = (*r)->hook_calls;
    } else if (task == "hyde") {
        VANTOREL_ASSIGN_OR_RETURN(std::string query, string_arg(args, "query"));
        VANTOREL_TRY(take(llm::hyde_task(handle, query)));
    } else if (task == "followups") {
        VANTOREL_ASSIGN_OR_RETURN(std::string question, string_arg(args, "question"));
        VANTOREL_ASSIGN_OR_RETURN(std::string answer, string_arg(args, "answer"));
        VANTOREL_TRY(take(llm::followups_task(handle, question, answer)));
    } else if (task == "rename") {
        VANTOREL_ASSIGN_OR_RETURN(std::string name, string_arg(args, "name"));
        VANTOREL_ASSIGN_OR_RETURN(std::string extension, string_arg(args, "extension"));
        VANTOREL_ASSIGN_OR_RETURN(std::string content, string_arg(args, "content"));
        VANTOREL_TRY(take(llm::rename_task(handle, name, extension, content)));
    } else if (task == "qa") {
        VANTOREL_ASSIGN_OR_RETURN(QaArgs qa, qa_args(args));
        llm::QaRequest r;
        r.history = std::move(qa.history);
        r.question = std::move(qa.question);
        r.excerpts = std::move(qa.excerpts);
        r.pinned_names = std::move(qa.pinned_names);
        const auto max_tokens = json_int(args, "max_tokens").value_or(200);
        // Checked while the value is still signed: -1 cast to size_t would become a huge limit.
        // Zero passes, and a missing value has already become 200.
        if (max_tokens < 0) return make_error("\"max_tokens\" must not be negative");
        r.max_tokens = static_cast<size_t>(max_tokens);
        r.temperature = json_number(args, "temperature").value_or(0.0);
        r.sparse = json_bool(args, "sparse").value_or(false);
        r.cancel = handle.install_qa_cancel();
        // Counts calls and ignores the text passed in. The counter is captured by reference, so
        // the hook must not run after run_task returns.
        r.hook = [&](std::string_view) { ++hook_calls; };
        VANTOREL_TRY(take(llm::qa_task(handle, r)));
    } else if (task == "audit") {
        VANTOREL_ASSIGN_OR_RETURN(std::string prompt, string_arg(args, "prompt"));
        VANTOREL_TRY(take(llm::audit_task(handle, prompt)));
    } else {
        return make_error("unknown task \"{}\" (summary, hyde, followups, rename, qa, audit)",
                          task);
    }
    if (!text.ok()) return text.error();
    // For hyde, followups, rename and audit the count stays 0, since nothing in those branches
    // changes it.
    return Json{{"text", *text}, {"hook_calls", hook_calls}};
}

int run_llm_task(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    // Takes the flag out of the copied arguments, leaving just the task name and the JSON for the
    // size check below.
    auto model = take_flag(args, "--model");
    if (!model.error.empty()) return fail(model.error);
    if (!model.present || args.size() != 2) return fail(kCmdLlmTaskUsage);
    if (auto missing = missing_path_error(model.value)) return fail(*missing);
    std::string args_text = args[1];
    // A lone "-" reads the JSON from standard input up to its end, which suits long prompts.
    if (args_text == "-") args_text.assign(std::istreambuf_iterator<char>(std::cin), {});
    auto parsed = parse_json(args_text, "ARGS_JSON");
    if (!parsed.ok()) return fail(parsed.error().message());
    if (!parsed->is_object()) return fail("ARGS_JSON must be an object");

    // Whatever row is asked for, the handle's engine comes from the given files.
    llm::LlmHandle handle({}, true, "lite", local_llm_loader(model.value));
    if (auto loaded = handle.load("qwen2.5-0.5b"); !loaded.ok())
        return fail(loaded.error().message());
    auto out = run_task(handle, args[0], *parsed);
    if (!out.ok()) return fail(out.error().message());
    print_json(*out);
    return 0;
}

const SubcommandRegistrar llm_task_registrar(
    {"llm-task",
     "llm-task --model FILE_OR_DIR summary|hyde|followups|rename|qa|audit ARGS_JSON   one "
     "generation task on local model files, as {\"text\", \"hook_calls\"}",
     run_llm_task});

}  // namespace
}  // namespace vantorel::dev
