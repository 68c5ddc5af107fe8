/*
 * Builds the chat prompts of the search, follow-up, rename and question jobs, and turns the
 * model's rename answer back into usable file names. Each *_messages function lays out the turns
 * and its *_prompt partner passes them to ChatFormat::build_chat. On the rename path, file content
 * is first cleaned of labels and caption filler and cut to a byte limit; the numbered list that
 * comes back is then split, cleaned and filtered. The helpers walk text with decode_utf8 so that
 * cuts fall between characters, and there is no shared mutable state.
 */
#include "llm/prompts.h"

#include <fmt/format.h>
#include <array>

#include "core/text_case.h"
#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::llm {
namespace text = ml::text;
namespace {

// Asks for an invented passage rather than an answer. The mixed-language rule puts words of the
// likely file language beside the English ones, so that an English query can also resemble a
// foreign document.
constexpr std::string_view kHydeSystem =
    "You generate short, realistic document fragments that would plausibly answer a user's "
    "search query. Reply with ONE paragraph (40-80 words) of content that COULD appear inside a "
    "matching file. Use specific nouns, dates, technical terms, and the natural vocabulary the "
    "real document would use.\n"
    "\n"
    "CROSS-LANGUAGE RULE \u2014 important: if the query is in English but the matching document "
    "is LIKELY in another language (German letter from a Berlin landlord, Italian notes about "
    "Marozzi, Turkish receipt, French recipe, etc.), include vocabulary in BOTH English AND the "
    "likely target language in the SAME paragraph. Mix them naturally \u2014 don't write two "
    "separate paragraphs. Examples:\n"
    "- query \"letter from landlord about my Berlin apartment\" \u2192 mention English terms "
    "(rental, lease, tenant, address) AND German terms (Mietvertrag, Wohnung, Vermieter, "
    "Mieteinzug, Wendholm Allee).\n"
    "- query \"Italian notes about Marozzi paparazzi\" \u2192 mention English terms (cinema, "
    "journalist, photographer) AND Italian terms (regista, fotoreporter, sceneggiatura, primo, "
    "seconda).\n"
    "\n"
    "If the query is in another language already, write entirely in that language. If the "
    "query is generic / English with no obvious target language hint, write in English only.\n"
    "\n"
    "NO preamble like \"Here is a document\". NO meta-commentary. NO bullet points. NO labels "
    "like \"English:\" or \"German:\". Just the document fragment text itself.";

// The format is one question per line without numbering, and an empty answer is allowed when
// nothing useful comes to mind.
constexpr std::string_view kFollowupsSystem =
    "You suggest follow-up questions the user might ask next, based on the most recent question "
    "and answer. Reply with EXACTLY 2 or 3 short follow-up questions, ONE per line. Each must:\n"
    "- Be a concrete next question (not a topic, not an explanation)\n"
    "- Be under 60 characters\n"
    "- End with a question mark\n"
    "- BE DIFFERENT from the question the user just asked\n"
    "- Move the conversation FORWARD \u2014 propose what to dig into NEXT, not rephrasings of "
    "what was just answered\n"
    "- If the assistant just admitted it lacks information, suggest follow-ups that GIVE the "
    "assistant info or change topic (e.g. \"Open the file to read the brand?\"), NOT more "
    "variations of the same dead-end question\n"
    "\n"
    "Output ONLY the questions, one per line. No numbering, no preamble, no quotes, no "
    "commentary, no headers. If you can't think of useful follow-ups, output nothing.";

// parse_rename_suggestions_filtered depends on this format: it reads one name per line, strips the
// leading number and stops at five. It enforces some of the rules again, such as no extension, no
// placeholder and not the current name, so change the two together.
constexpr std::string_view kRenameSystem =
    "You rename files based on what they contain. Reply with EXACTLY 5 candidate filenames, "
    "numbered 1-5, one per line. Each name must:\n"
    "- be 2-6 words and short (under 60 chars)\n"
    "- describe THE FILE'S CONTENT (people, subjects, place, topic \u2014 whatever's "
    "distinctive)\n"
    "- use only ASCII letters, digits, spaces, hyphens, and underscores\n"
    "- be DIFFERENT from the current name\n"
    "- NOT include the file extension\n"
    "- NOT use generic placeholder words like \"Image\", \"Description\", \"Document\", "
    "\"File\", \"OCR\", or \"AI\"\n"
    "\n"
    "Reply with ONLY the numbered list \u2014 no preamble, no explanation, no quotes.";

// Two worked examples, sent as earlier chat turns. Their layout has to match the real request that
// rename_messages formats, and their answers show the numbered list the parser reads.
constexpr std::string_view kRenameExampleUser1 =
    "Current name: notes.txt\n"
    "Extension: .txt\n"
    "Content:\n"
    "A memo summarising Q4 2024 hiring plans across engineering, design, and marketing. "
    "Headcount targets, budget impact, timeline.";
constexpr std::string_view kRenameExampleAnswer1 =
    "1. Q4 2024 Hiring Plan\n"
    "2. Quarterly Hiring Memo\n"
    "3. Q4 Headcount Plan\n"
    "4. 2024 Q4 Recruitment Overview\n"
    "5. Q4 Hiring and Budget Notes";
constexpr std::string_view kRenameExampleUser2 =
    "Current name: IMG_4521.jpg\n"
    "Extension: .jpg\n"
    "Content:\n"
    "A close-up of a golden retriever in a sunny park, sitting on grass.";
constexpr std::string_view kRenameExampleAnswer2 =
    "1. Golden Retriever Park Closeup\n"
    "2. Sunny Park Golden Retriever\n"
    "3. Retriever Sitting On Grass\n"
    "4. Golden Retriever Portrait\n"
    "5. Park Dog Closeup";

// The question system text is this, the citation list, then kQaRulesAfterCitations (which
// continues the same line).
constexpr std::string_view kQaRulesBeforeCitations =
    "You answer questions about a user's files. Two kinds of information are available to "
    "you:\n"
    "(a) The numbered EXCERPTS below \u2014 text drawn from the user's indexed files.\n"
    "(b) The CONVERSATION above \u2014 the user's own messages, which provide additional context "
    "the excerpts may not contain (e.g. the user can see images you cannot, and may tell you "
    "what's in them).\n"
    "\n"
    "HARD RULES:\n"
    "1. **Always name the relevant file in your answer.** When the excerpts clearly answer the "
    "question, BEGIN your reply by naming the source file in backticks (e.g. \"In "
    "`Nachricht.docx`, \u2026\" or \"`bouncy_creeper_hurt.ogg` is \u2026\"). If multiple files "
    "are relevant, name the primary one first, then refer to others by their backticked "
    "filenames as you cite them. **Filenames are evidence too**: many files are scans or sheet "
    "music whose extracted text is noisy \u2014 a file named "
    "`HALVORIN_-_LE_TRIOMPHE_DE_BACCHUS_-_Bassoon_1-3.pdf` IS Halvorin bassoon sheet music even "
    "if its excerpt text looks garbled. Check the excerpt FILENAMES against the question before "
    "concluding something isn't there. When several similar files could answer (multiple "
    "versions, certificates, contracts), prefer the MOST RECENTLY modified one \u2014 each "
    "excerpt starts with its file's modified date.\n"
    "2. Use BOTH the excerpts AND the user's chat messages as your source of truth. NEVER "
    "invent material that is in neither. Specifically: do NOT invent biographical, catalogue, "
    "publication, or chronological facts (authors, opus numbers, ISBNs, dates, work titles) "
    "that are not present in the excerpts \u2014 if the excerpts don't contain them, say so.\n"
    "3. Citation rule: a bracketed citation `[N]` is an OPTIONAL marker placed AFTER a fact to "
    "show which excerpt it came from; it is NEVER a substitute for the fact itself. Always "
    "write the actual value (the number, name, or date), and only THEN may you add `[N]`. The "
    "ONLY valid citation numbers are: ";

// Starts with the full stop that closes the citation sentence, so the joined text reads "are: [1],
// [2]. Never cite".
constexpr std::string_view kQaRulesAfterCitations =
    ". Never cite an excerpt for something the user told you in chat; state that without a "
    "citation.\n"
    "4. Personal questions (\"my address\", \"my salary\", \"when did I\u2026\"): the user's "
    "files can mention OTHER people (letters about them, their CVs, scanned documents). Only "
    "answer from excerpts that are clearly about or addressed to the user; NEVER present "
    "another person's details as the user's. If you can't tell whose information it is, say so "
    "instead of guessing.\n"
    "5. Answer from the excerpts whenever they contain the information: a value in a table, a "
    "single line item, or one sentence all count, so read them carefully before concluding "
    "something is missing. Only when the excerpts genuinely do not contain the answer AND the "
    "user has not provided it should you say so, in ONE plain sentence that names the closest "
    "file you actually found and what it holds. Never invent a value to fill a gap, and never "
    "refuse a question the excerpts do answer.\n"
    "6. Be concise. 60 words is plenty for most answers; never exceed 120 words.\n"
    "7. Output ONLY the answer text. NO meta-commentary like \"End Response\", \"word count\", "
    "\"as per rule N\", \"based on given constraints\", or closing remarks.";

ChatMessage message(Role role, std::string text) {
    return ChatMessage{role, std::move(text)};
}

// ---- Unicode helpers -------------------------------------------------------------------------

bool is_space_at(std::string_view s, size_t pos, size_t* len) {
    // The length is written whether or not the character is white space, since callers use it to
    // step to the next one.
    const Utf8Char d = decode_utf8(s, pos);
    *len = d.len;
    return text::is_whitespace(d.cp);
}

// Trims Unicode white space at both ends and returns a view into `s`. The decoder only walks
// forward, so the end is found by noting where each non-space character stops: in "a b " it
// becomes 1, then 3, and the last space leaves it there. Blank input gives an empty view.
std::string_view trim_space(std::string_view s) {
    size_t begin = 0;
    size_t len = 0;
    while (begin < s.size() && is_space_at(s, begin, &len)) begin += len;
    // The end of the last character that is not white space.
    size_t end = begin;
    for (size_t pos = begin; pos < s.size(); pos += len) {
        if (!is_space_at(s, pos, &len)) end = pos + len;
    }
    return s.substr(begin, end - begin);
}

// Compares single bytes, so `chars` should be ASCII; a multi-byte character in it could cut
// another one in half. Text made up only of these characters gives an empty view.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
    const size_t begin = s.find_first_not_of(chars);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(chars) + 1 - begin);
}

// True when `pos` starts a character of `s` (or is its end) in the decoder's walk.
bool on_boundary(std::string_view s, size_t pos) {
    // Walks from the start and overshoots `pos` when it lies inside a character: for "é" and
    // position 1 the walk goes from 0 to 2, so the answer is false.
    size_t at = 0;
    while (at < pos) at += decode_utf8(s, at).len;
    return at == pos;
}

// The byte cut of a prefix or suffix measured on the lower-cased form holds only where the
// original part of that length lower-cases to exactly `lowered`; where lower-casing changed
// the byte length (the Kelvin sign, a dotted capital I) the part does not match.
bool starts_with_lowered(std::string_view s, std::string_view lowered) {
    // The size test comes first because the substr and the walk rely on the prefix fitting.
    // `lowered` must already be lower case.
    return s.size() >= lowered.size() && on_boundary(s, lowered.size()) &&
           to_lower(s.substr(0, lowered.size())) == lowered;
}

bool ends_with_lowered(std::string_view s, std::string_view lowered) {
    // The subtraction is unsigned and would wrap for a text shorter than the suffix, so the size
    // test has to stay in front.
    return s.size() >= lowered.size() && on_boundary(s, s.size() - lowered.size()) &&
           to_lower(s.substr(s.size() - lowered.size())) == lowered;
}

// Lines split at line feeds, a carriage return before the line feed dropped.
template <typename Each>
void for_each_line(std::string_view s, Each&& each) {
    size_t start = 0;
    // With <= the text after the last line feed is visited even when it is empty: "a\n" gives "a"
    // and "", and an empty input gives one empty line. Callers skip blank lines themselves.
    while (start <= s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view line = s.substr(start, end - start);
        // Only a carriage return that precedes a line feed goes; one at the very end of the text
        // stays in the line.
        if (end < s.size() && line.ends_with('\r')) line.remove_suffix(1);
        // The callback returns false to stop early.
        if (!each(line)) return;
        start = end + 1;
    }
}

// Splits at runs of Unicode white space and gives no empty words. `word` holds the start of the
// open word, or npos between words. The views point into `s`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    size_t word = std::string_view::npos;
    size_t len = 0;
    for (; pos < s.size(); pos += len) {
        if (is_space_at(s, pos, &len)) {
            if (word != std::string_view::npos) words.push_back(s.substr(word, pos - word));
            word = std::string_view::npos;
        } else if (word == std::string_view::npos) {
            word = pos;
        }
    }
    // A word that runs to the end of the text has no space after it to close it.
    if (word != std::string_view::npos) words.push_back(s.substr(word));
    return words;
}

// The captioner's filler ("arafed man"): a word whose letters alone spell one of these.
bool is_araf_word(std::string_view word) {
    static constexpr std::array<std::string_view, 6> kAraf = {"araf",   "arafe",   "arafed",
                                                              "araffe", "araffed", "araffes"};
    // Only letters are collected, so "arafed," still matches and the whole word goes, comma
    // included. A word without letters leaves this empty and matches nothing.
    std::string letters;
    for (size_t pos = 0; pos < word.size();) {
        const Utf8Char d = decode_utf8(word, pos);
        if (text::is_alphabetic(d.cp)) letters.append(word.substr(pos, d.len));
        pos += d.len;
        // The longest entry has seven letters, so a long word can be given up early.
        if (letters.size() > 16) return false;
    }
    const std::string lowered = to_lower(letters);
    for (std::string_view a : kAraf) {
        if (lowered == a) return true;
    }
    return false;
}

// Needs a non-empty `s`. The upper-case form can be several characters, as "ß" becomes "SS", so
// the result is rebuilt rather than changed in place.
std::string capitalise_first(std::string_view s) {
    std::string out;
    const Utf8Char d = decode_utf8(s, 0);
    for (char32_t c : upper_mapping(d.cp)) append_utf8(out, c);
    out.append(s.substr(d.len));
    return out;
}

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, size_t max_bytes) {
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t len = decode_utf8(s, pos).len;
        // Stops before a character that would cross the limit: "aé" is three bytes, and with a
        // limit of 2 only "a" is kept.
        if (pos + len > max_bytes) break;
        pos += len;
    }
    return s.substr(0, pos);
}

// Takes off one leading number and at most one separator after it, then trims. "1. 2024 Plan"
// becomes "2024 Plan", as the second number is not looked at; a line that does not start with an
// ASCII digit comes back as it is.
std::string_view strip_list_number(std::string_view line) {
    if (line.empty() || line[0] < '0' || line[0] > '9') return line;
    size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i < line.size() && std::string_view("\t )-.:").find(line[i]) != std::string_view::npos) ++i;
    return trim_space(line.substr(i));
}

// Makes a name fit for a file system: control characters vanish and the characters Windows
// reserves in file names become hyphens, so "Q4/Q1: Plan" turns into "Q4-Q1- Plan". The c < 128
// test must come before the cast to char, which would otherwise cut U+013A down to 3A, a colon.
std::string clean_name_chars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        const Utf8Char d = decode_utf8(s, pos);
        const char32_t c = d.cp;
        if (c < 32 || (c >= 127 && c <= 159)) {
            // dropped
        } else if (c < 128 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) !=
                                  std::string_view::npos) {
            out.push_back('-');
        } else {
            out.append(s.substr(pos, d.len));
        }
        pos += d.len;
    }
    return out;
}

// Expects lower-case input, since the table is compared byte for byte.
bool is_placeholder_name(std::string_view lowered) {
    static constexpr std::array<std::string_view, 15> kPlaceholders = {"ocr",
                                                                       "file",
                                                                       "image",
                                                                       "photo",
                                                                       "picture",
                                                                       "ocr text",
                                                                       "document",
                                                                       "untitled",
                                                                       "new file",
                                                                       "ai caption",
                                                                       "screenshot",
                                                                       "ai description",
                                                                       "ai-description",
                                                                       "personal message",
                                                                       "personal picture"};
    for (std::string_view p : kPlaceholders) {
        if (lowered == p) return true;
    }
    // Catches short variants such as "ai description 2" (three words), while "ai description of
    // park dogs" has five and passes.
    return lowered.starts_with("ai description") && split_words(lowered).size() <= 3;
}

}  // namespace

std::vector<ChatMessage> hyde_messages(std::string_view query) {
    std::vector<ChatMessage> out;
    out.push_back(message(Role::System, std::string(kHydeSystem)));
    out.push_back(
        message(Role::User, fmt::format("User search query: {}\n\nWrite the body of a hypothetical "
                                        "file that would match this query:",
                                        query)));
    return out;
}

std::vector<ChatMessage> followups_messages(std::string_view question, std::string_view answer) {
    std::vector<ChatMessage> out;
    out.push_back(message(Role::System, std::string(kFollowupsSystem)));
    out.push_back(message(Role::User, fmt::format("User just asked: {}\n\nAssistant just answered: "
                                                  "{}\n\nSuggest 2-3 distinct follow-up questions "
                                                  "that move the conversation forward:",
                                                  question, answer)));
    return out;
}

std::vector<ChatMessage> rename_messages(std::string_view name, std::string_view extension,
                                         std::string_view content) {
    std::vector<ChatMessage> out;
    out.push_back(message(Role::System, std::string(kRenameSystem)));
    // The examples come before the real request, so the model sees two finished exchanges in the
    // layout it has to continue.
    out.push_back(message(Role::User, std::string(kRenameExampleUser1)));
    out.push_back(message(Role::Assistant, std::string(kRenameExampleAnswer1)));
    out.push_back(message(Role::User, std::string(kRenameExampleUser2)));
    out.push_back(message(Role::Assistant, std::string(kRenameExampleAnswer2)));
    // `extension` is expected without its dot, which the format adds: "txt" gives "Extension:
    // .txt" as in the examples.
    out.push_back(
        message(Role::User, fmt::format("Current name: {}\nExtension: .{}\nContent:\n{}", name,
                                        extension, clean_content_for_rename(content))));
    return out;
}

// Lays out one question as the system rules, the earlier turns and then a user turn holding the
// question and its excerpts. That order is what the rules mean by the conversation above. The
// citation numbers are the callers' own, not positions in the span, and the same numbers label the
// excerpts and form the list of valid citations.
std::vector<ChatMessage> qa_messages(std::span<const ChatMessage> history,
                                     std::string_view question, std::span<const QaExcerpt> excerpts,
                                     std::span<const std::string> pinned_names) {
    std::string context;
    std::string citations;
    for (const QaExcerpt& e : excerpts) {
        // Only the number, the file name and the text are written, so the modified date that the
        // rules speak of has to be part of e.text. The closing blank line separates an excerpt
        // from the next one and from "End of excerpts."
        context += fmt::format("[{}] {}\n{}\n\n", e.citation, e.file_name, e.text);
        if (!citations.empty()) citations += ", ";
        citations += fmt::format("[{}]", e.citation);
    }
    // Keeps the sentence about valid numbers complete when there are no excerpts.
    if (citations.empty()) citations = "(none)";

    std::string system;
    // With pinned files the restriction goes ahead of the general rules. One name gives "1
    // specific pinned file", two give "2 specific pinned files".
    if (!pinned_names.empty()) {
        std::string names;
        for (const std::string& n : pinned_names) {
            if (!names.empty()) names += ", ";
            names += fmt::format("\"{}\"", n);
        }
        system = fmt::format(
            "You are answering questions about {} specific pinned file{}: {}. The numbered "
            "excerpts below are drawn ONLY from those files. Do not speculate about other files "
            "outside this set.\n\n",
            pinned_names.size(), pinned_names.size() == 1 ? "" : "s", names);
    }
    system += kQaRulesBeforeCitations;
    system += citations;
    system += kQaRulesAfterCitations;

    std::vector<ChatMessage> out;
    // Two more than the history: the system turn and the question.
    out.reserve(history.size() + 2);
    out.push_back(message(Role::System, std::move(system)));
    out.insert(out.end(), history.begin(), history.end());
    out.push_back(message(Role::User, fmt::format("Question: {}\n\nExcerpts from matching files "
                                                  "(the ONLY content you may use):\n\n{}End of "
                                                  "excerpts.",
                                                  question, context)));
    return out;
}

ChatPrompt hyde_prompt(std::string_view query) {
    return ChatFormat::build_chat(hyde_messages(query));
}

ChatPrompt followups_prompt(std::string_view question, std::string_view answer) {
    return ChatFormat::build_chat(followups_messages(question, answer));
}

ChatPrompt rename_prompt(std::string_view name, std::string_view extension,
                         std::string_view content) {
    return ChatFormat::build_chat(rename_messages(name, extension, content));
}

ChatPrompt qa_prompt_with_history(std::span<const ChatMessage> history, std::string_view question,
                                  std::span<const QaExcerpt> excerpts,
                                  std::span<const std::string> pinned_names) {
    return ChatFormat::build_chat(qa_messages(history, question, excerpts, pinned_names));
}

// Turns indexed text into one line of sentences for the rename prompt. File-name lines are
// dropped, since they would feed old names back to the model; other labels lose only their prefix.
// "AI description: arafed dog on grass", "File: a.jpg" and "OCR: SALE" on three lines become "Dog
// on grass. SALE".
std::string clean_content_lines(std::string_view input) {
    static constexpr std::array<std::string_view, 3> kDropped = {
        "image file:", "file:", "filename:"};
    static constexpr std::array<std::string_view, 10> kLabels = {
        "ai description:", "ai caption:",    "blip caption:",     "ocr text:", "ocr:",
        "transcript:",     "transcription:", "audio transcript:", "summary:",  "metadata:"};
    std::string out;
    for_each_line(input, [&](std::string_view raw) {
        std::string_view line = trim_space(raw);
        // Returning true moves on to the next line; this callback never stops the walk.
        if (line.empty()) return true;
        for (std::string_view d : kDropped) {
            if (starts_with_lowered(line, d)) return true;
        }
        for (std::string_view label : kLabels) {
            if (starts_with_lowered(line, label)) {
                line = trim_space(line.substr(label.size()));
                // One label per line is removed; a second one behind it stays as text.
                break;
            }
        }
        std::string kept;
        for (std::string_view word : split_words(line)) {
            if (is_araf_word(word)) continue;
            if (!kept.empty()) kept += ' ';
            kept += word;
        }
        // A line can end up empty here when it held only a label or only filler words; skipping it
        // avoids a stray ". ".
        if (kept.empty()) return true;
        if (!out.empty()) out += ". ";
        out += capitalise_first(kept);
        return true;
    });
    return out;
}

// Cleans before measuring, so labels and filler do not use up the limit. The ellipsis marks cut
// text and comes on top of the limit, adding three bytes in UTF-8.
std::string clean_content_for_rename(std::string_view text) {
    std::string cleaned = clean_content_lines(text);
    if (cleaned.size() <= kRenameContentBytes) return cleaned;
    std::string out(cut_at_boundary(cleaned, kRenameContentBytes));
    out += "\u2026";
    return out;
}

std::vector<std::string> parse_rename_suggestions_filtered(std::string_view output,
                                                           std::string_view extension,
                                                           std::string_view current_name) {
    // `extension` comes without a dot here as well.
    const std::string dot_ext = "." + to_lower(extension);
    const std::string name_lower = to_lower(current_name);
    std::vector<std::string> accepted;
    std::vector<std::string> accepted_lower;
    for_each_line(output, [&](std::string_view raw) {
        std::string_view line = trim_space(raw);
        if (line.empty()) return true;
        // Quotes have to go before the extension test, because a closing quote would hide the
        // suffix.
        std::string_view candidate = trim_chars(trim_space(strip_list_number(line)), "\"'`");
        if (ends_with_lowered(candidate, dot_ext)) candidate.remove_suffix(dot_ext.size());
        const std::string cleaned = clean_name_chars(candidate);
        // Trimmed after the cleaning, which can expose spaces at the ends. Outer dots go too, so a
        // name neither starts nor ends with one.
        std::string_view name = trim_chars(trim_space(cleaned), ".");
        // A cut can fall just after a word and leave a space at the end, hence the second trim.
        if (name.size() >= 81) name = trim_space(first_chars(name, 80));
        // Counted in bytes, so "Q4" is too short; lines that held nothing but a number end here as
        // well.
        if (name.size() < 3) return true;
        const std::string lowered = to_lower(name);
        // Compared without regard to case, so a suggestion that only changes the capitals of the
        // current name is refused.
        if (lowered == name_lower || is_placeholder_name(lowered)) return true;
        for (const std::string& a : accepted_lower) {
            if (a == lowered) return true;
        }
        // `name` is a view into `cleaned`, which ends with this call, so the list stores its own
        // copy.
        accepted.emplace_back(name);
        accepted_lower.push_back(lowered);
        // The fifth accepted name ends the walk, and later lines are not read.
        return accepted.size() < 5;
    });
    return accepted;
}

}  // namespace vantorel::llm
