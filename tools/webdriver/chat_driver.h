// Asks a question in the search overlay's "Ask your files" chat of an application started
// under WebKitWebDriver, for the page tests, the developer program and the page benchmark:
// opens the chat place, pins a file when asked (dropped onto the panel as a result row is),
// sends the question from the composer and waits for the job's end, with the moments seen on
// the page's clock: the send, the first "chat-job-update" carrying answer text and
// "chat-job-done" reaching a raw listener of the page, and the frame that drew the answer.
// The overlay's page must be current and shown. One thread uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "tools/webdriver/webdriver_client.h"

namespace vantorel::webdriver {

struct AskOutcome {
    Json done;                 // the job's record as "chat-job-done" carried it
    std::string answer_shown;  // the answer's text as the thread draws it
    Json citations;            // [{"n", "filename"}] of the Sources row's citations
    Json followups;            // the follow-up questions offered under the answer (may be none)
    // Milliseconds from the send (0 when the moment never came).
    double first_answer_event_ms = 0;  // the first "chat-job-update" with answer text
    double done_event_ms = 0;          // "chat-job-done"
    double answer_painted_ms = 0;      // the frame after the answer's text was in the thread
};

// Opens the chat place (the overlay's Ask button) unless it is open, starts a new tab, pins
// `pin_file_id` (named `pin_filename`) when given, and asks `question`.
Result<AskOutcome> ask_in_chat(WebDriverClient& driver, const std::string& question,
                               std::optional<int64_t> pin_file_id = std::nullopt,
                               const std::string& pin_filename = "",
                               std::chrono::seconds timeout = std::chrono::seconds(300));

}  // namespace vantorel::webdriver
