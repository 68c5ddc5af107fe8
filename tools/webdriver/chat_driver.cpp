/*
 * Drives the overlay's chat through page scripts to ask one question and measure how the answer
 * arrives. ask_in_chat opens the panel, then either drops a file onto it or moves to an empty tab,
 * and runs the ask script, which resolves once the job's end has been heard and its answer drawn.
 * The script's reply fills the outcome's record and times, and a last look at the page adds the
 * shown text and follow-ups. Each step waits for the element the next one needs, so their order
 * matters.
 */
#include "tools/webdriver/chat_driver.h"

#include <thread>

namespace vantorel::webdriver {

namespace {

using namespace std::chrono_literals;

// Sends the composer's question and resolves when the job ended and its answer is drawn. The
// page's raw listeners hear the job events as they reach the page, before the thread's own.
constexpr const char* kAskScript = R"JS(
    const question = QUESTION;
    const clock = () => performance.now();
    const input = document.querySelector('[data-vn-chat-input]');
    if (!input) { done({ error: 'no chat composer' }); return; }
    const seen = { firstAnswer: 0, done: 0, painted: 0, record: null };
    window.__vnAskSeen = seen;
    const offs = [];
    let sent = 0;
    let finished = false;
    const finish = () => {
      if (finished) return;
      finished = true;
      observer.disconnect();
      offs.forEach((off) => off());
      const rel = (t) => (t > 0 ? t - sent : 0);
      done({ record: seen.record, firstAnswer: rel(seen.firstAnswer), done: rel(seen.done),
             painted: rel(seen.painted) });
    };
    const answerDrawn = () => {
      const answers = document.querySelectorAll('[data-vn-answer]');
      const last = answers[answers.length - 1];
      if (!last || last.getAttribute('data-vn-answer') === 'loading') return false;
      // Drawn, whatever it holds: a model may write only markup that shows no text.
      if (last.getAttribute('data-vn-answer') !== 'done') return true;
      return !!last.querySelector('[data-vn-answer-markdown], [data-vn-no-direct-answer]');
    };
    // The answer may be drawn from the job's last update, before "chat-job-done" arrives.
    let drawing = false;
    const maybeFinish = () => { if (seen.done && seen.painted > 0) finish(); };
    const check = () => {
      if (!sent || drawing || !answerDrawn()) return;
      drawing = true;
      requestAnimationFrame(() => requestAnimationFrame(() => { seen.painted = clock(); maybeFinish(); }));
    };
    const shell = window.__VANTOREL_SHELL__;
    offs.push(shell.listen('chat-job-update', (e) => {
      const p = e.payload;
      if (!seen.firstAnswer && sent && p && typeof p.answer === 'string' && p.answer !== '')
        seen.firstAnswer = clock();
    }));
    offs.push(shell.listen('chat-job-done', (e) => {
      if (!sent || seen.done) return;
      seen.done = clock();
      seen.record = e.payload;
      if (!seen.firstAnswer && e.payload && e.payload.answer) seen.firstAnswer = seen.done;
      queueMicrotask(check);
      maybeFinish();
    }));
    const observer = new MutationObserver(check);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true,
                                      attributes: true });
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(input, question);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    requestAnimationFrame(() => {
      sent = clock();
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true,
                                                        cancelable: true }));
    });
)JS";

// A result row dropped onto the chat panel, as a drag from the list hands it over.
constexpr const char* kPinScript = R"JS(
    const panel = document.querySelector('[data-vn-chat-panel]');
    if (!panel) return false;
    const data = new DataTransfer();
    data.setData('application/x-vn-result', PAYLOAD);
    for (const type of ['dragenter', 'dragover', 'drop'])
      panel.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    return true;
)JS";

// Puts `to` in place of the first `from`, which must occur in `s`: otherwise find gives npos and
// replace throws std::out_of_range. Replacing just once leaves a question that itself contains the
// placeholder word untouched.
void replace_once(std::string& s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
}

}  // namespace

// `timeout` bounds the ask script alone; the waits around it have limits of their own, so a call
// can take longer. A job that ends in another status than "done" still gives an outcome, not an
// error, and the caller finds the status in the record.
Result<AskOutcome> ask_in_chat(WebDriverClient& driver, const std::string& question,
                               std::optional<int64_t> pin_file_id, const std::string& pin_filename,
                               std::chrono::seconds timeout) {
    // An open panel is left as it is. The button is found by its exact trimmed text, so a changed
    // label ends in the error below.
    VANTOREL_ASSIGN_OR_RETURN(
        Json opened,
        driver.execute("if (document.querySelector('[data-vn-chat-panel]')) return true;"
                       "const b = [...document.querySelectorAll('button')].find((x) => "
                       "x.innerText.trim() === 'Ask');"
                       "if (!b) return false; b.click(); return true;"));
    if (opened != Json(true)) return Error("the overlay shows no Ask button");
    // The script's true says only that the button was clicked; the panel may be drawn later.
    VANTOREL_TRY(driver.wait_for_selector("[data-vn-chat-panel]", 20s));
    if (pin_file_id) {
        std::string pin = kPinScript;
        // Encoded twice: the inner call makes the JSON text the drop carries, the outer one turns
        // that text into a quoted script literal, as setData takes a string. For file 7 the script
        // receives a string such as "{\"fileId\":7,...}", not an object.
        replace_once(
            pin, "PAYLOAD",
            dump_json(Json(dump_json(Json{{"fileId", *pin_file_id}, {"filename", pin_filename}}))));
        VANTOREL_ASSIGN_OR_RETURN(Json dropped, driver.execute(pin));
        if (dropped != Json(true)) return Error("no chat panel to pin the file to");
        // The script reports true once the events are sent; the pinned row shows that the page
        // took the drop.
        VANTOREL_TRY(driver.wait_for_selector("[data-vn-pinned-row]", 10s));
    } else {
        // A fresh tab (the last one again when it is still empty).
        VANTOREL_TRY(driver.execute(
            "document.querySelector(\"[data-vn-chat-tabs] button[title='New chat tab']\")"
            "?.click(); return true;"));
        // The click does nothing when the button is absent, so this wait is what establishes an
        // empty tab. It matters because the ask script judges by the last answer in the thread,
        // and a finished earlier one would count as already drawn.
        VANTOREL_TRY(driver.wait_until(
            "return document.querySelectorAll('[data-vn-user-bubble]').length === 0;", 10s));
    }
    VANTOREL_TRY(driver.wait_for_selector("[data-vn-chat-input]", 10s));
    std::string script = kAskScript;
    // As a JSON string the question is also a script literal, with its quotes and line breaks
    // escaped: say "hi" goes in as "say \"hi\"".
    replace_once(script, "QUESTION", dump_json(Json(question)));
    auto ran = driver.execute_async(script, timeout);
    if (!ran.ok()) {
        // The ask script leaves its record of moments on the window, so the error can tell whether
        // the job never ended or its answer was never drawn. These are raw page clock values, not
        // yet counted from the send.
        auto seen = driver.execute(
            "const a = [...document.querySelectorAll('[data-vn-answer]')].pop();"
            "return { seen: window.__vnAskSeen ?? null, answer: a ? "
            "a.getAttribute('data-vn-answer') "
            ": null, text: a ? a.innerText.slice(0, 200) : null };");
        return Error(ran.error().message() + "; the page saw " +
                     (seen.ok() ? dump_json(*seen) : std::string("nothing")));
    }
    Json r = std::move(ran).value();
    // The script resolves with an "error" field when the page has no composer.
    if (!r.is_object() || r.contains("error"))
        return Error("the question was not answered: " + dump_json(r));
    AskOutcome out;
    out.done = r["record"];
    // Already relative to the send: sent at 1200 and first text at 1950 gives 750. It equals the
    // done time when only the final record carried the answer, and stays 0 when that had none
    // either.
    out.first_answer_event_ms = r.value("firstAnswer", 0.0);
    out.done_event_ms = r.value("done", 0.0);
    out.answer_painted_ms = r.value("painted", 0.0);
    // Set to an empty list first, so a record without readable citations gives [] and not null.
    out.citations = Json::array();
    if (out.done.is_object() && out.done.contains("citations_json") &&
        out.done["citations_json"].is_string()) {
        // The record holds the citations as JSON text inside a string, hence a second parse. A
        // failure here is passed over and the answer is still returned.
        auto list = parse_json(out.done["citations_json"].get<std::string>(), "citations");
        if (list.ok() && list->is_array())
            for (const Json& c : *list)
                out.citations.push_back(
                    {{"n", c.value("n", 0)}, {"filename", c.value("filename", std::string())}});
    }
    // The follow-ups come from a call of their own after the job's end; a short wait for them.
    if (out.done.is_object() && out.done.value("status", std::string()) == "done")
        (void)driver.wait_for_selector("[data-vn-followups]", 15s);
    // Read after the wait for follow-ups, whose result is ignored because an answer may have none.
    // Without a markdown element the whole text of the last answer is taken instead, such as a
    // notice shown in its place.
    VANTOREL_ASSIGN_OR_RETURN(
        Json shown,
        driver.execute(
            "const answers = document.querySelectorAll('[data-vn-answer]');"
            "const last = answers[answers.length - 1];"
            "const md = last?.querySelector('[data-vn-answer-markdown]');"
            "const ups = [...(last?.querySelectorAll('[data-vn-followups] button') ?? [])];"
            "return { answer: md ? md.innerText : (last?.innerText ?? ''),"
            "         followups: ups.map((b) => b.innerText.trim()) };"));
    out.answer_shown = shown.value("answer", std::string());
    out.followups = shown.contains("followups") ? shown["followups"] : Json::array();
    return out;
}

}  // namespace vantorel::webdriver
