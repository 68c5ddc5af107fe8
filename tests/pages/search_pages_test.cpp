// The main window's search view in the real web view, over the indexed page corpus: Enter
// paints the keyword rows and then the full list, a date preset narrows them, the row menu's
// Copy Path, Find Similar and rename reach the clipboard, the similar files and the disk, and
// the document previewers draw a PDF page with the query's words boxed, a workbook with its
// merged cells and sheet tabs, a Word file and slides, the PDF renderer's worker started once
// for two PDFs; a text file shows with its passage marked and a Markdown file rendered; a WebM
// clip and a WAV tone made while the application runs are previewed and play.
#include <set>
#include <sstream>
#include <thread>

#include "page_corpus.h"
#include "page_suite.h"
#include "support/run_program.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The W3C key code of Control, held to the end of the typed text.
const std::string kCtrl = "\xEE\x80\x89";

// Empties the text field matching `selector` as typing would, so that its page hears it.
std::string clear_field_script(const std::string& selector) {
    return "const e = document.querySelector(" + dump_json(Json(selector)) +
           ");"
           "if (!e) return false;"
           "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, '');"
           "e.dispatchEvent(new Event('input', { bubbles: true }));"
           "return true;";
}

class PagesSearch : public PagesTest {
  protected:
    // Rename suggestions are an AI feature that the lite profile (this machine's
    // recommendation without a GPU) turns off. A first launch would store the recommendation,
    // so the folder has been launched before.
    static void SetUpTestSuite() {
        PageAppOptions options;
        options.settings = {{"performance_profile", "balanced"}, {"has_launched_before", "1"}};
        start_app(options);
    }

    void SetUp() override {
        PagesTest::SetUp();
        if (HasFatalFailure()) return;
        // The search view, whatever the last test left.
        if (run("return !!document.querySelector('[data-vn-search-view]');") != true) {
            click("[data-vn-nav='search']");
            ASSERT_TRUE(driver().wait_for_selector("[data-vn-search-input=\"1\"]", 10s).ok());
        }
    }

    // Replaces the box's text with `text`, presses Enter and waits until the search ended.
    void search_for(const std::string& text) {
        ASSERT_EQ(run(clear_field_script("[data-vn-search-input=\"1\"]")), true);
        auto box = driver().find_element("[data-vn-search-input=\"1\"]");
        ASSERT_TRUE(box.ok()) << box.error().message();
        ASSERT_TRUE(driver().send_keys(*box, text + webdriver::kEnterKey).ok());
        wait_search_done(text);
    }

    // Waits until the view shows the rows of `text`, or says there are none.
    void wait_search_done(const std::string& text) {
        auto done = driver().wait_until(
            "const v = document.querySelector('[data-vn-search-view]');"
            "return !!v && !v.hasAttribute('data-vn-busy') &&"
            "  document.querySelector('[data-vn-search-input=\"1\"]').value === " +
                dump_json(Json(text)) +
                " && !document.querySelector('[data-vn-enter-hint]') &&"
                "  (document.querySelectorAll('[data-vn-result-row]').length > 0 ||"
                "   !!document.querySelector('[data-vn-empty-state]'));",
            60s);
        ASSERT_TRUE(done.ok()) << "the search for \"" << text
                               << "\" did not end: " << done.error().message();
    }

    // The file names of the rows, top to bottom.
    Json row_names() {
        return run(
            "return Array.from(document.querySelectorAll('[data-vn-result-row] "
            "[data-vn-row-name]'))"
            "  .map((e) => e.innerText.trim());");
    }

    // Opens the row menu of row `index` (its context menu) and picks `entry`.
    void pick_row_menu(int index, const std::string& entry) {
        ASSERT_EQ(run("const row = document.querySelector('[data-vn-result-row=\"" +
                      std::to_string(index) +
                      "\"]');"
                      "if (!row) return false;"
                      "const r = row.getBoundingClientRect();"
                      "row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true,"
                      "  cancelable: true, clientX: r.left + 20, clientY: r.top + 10 }));"
                      "return true;"),
                  true);
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-row-menu]", 5s).ok());
        click_button(entry, "[data-vn-row-menu]");
    }

    // The web view's console lines about PDFs, for failure messages.
    std::string pdf_console_lines() {
        std::string out, line;
        std::istringstream in(session().output());
        while (std::getline(in, line))
            if (line.find("CONSOLE") != std::string::npos && line.find("PDF") != std::string::npos)
                out += line + "\n";
        return out;
    }

    // How many lines of the application's log stamp `what` ("command-start", "command-end")
    // for the command `name`.
    size_t command_stamps(const std::string& what, const std::string& name) {
        const std::string needle = "what=" + what + " name=" + name;
        std::istringstream in(app().logs());
        std::string line;
        size_t n = 0;
        while (std::getline(in, line))
            if (line.ends_with(needle)) ++n;
        return n;
    }

    // The preview's summary card shows "generating…" from shortly after the preview appears
    // until its summary request is answered, and goes again when nothing came back: each time
    // the content below it moves by the card's height, and a click aimed there meanwhile can
    // land beside its target. Waits until a summary request started after `asked` earlier
    // ones, every request has been answered and the card no longer waits, then until the
    // page is at rest.
    void wait_summary_settled(size_t asked) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const size_t started = command_stamps("command-start", "summarize_file");
            const size_t ended = command_stamps("command-end", "summarize_file");
            const bool waiting =
                run("return Array.from(document.querySelectorAll('[data-vn-summary-card]'))"
                    "  .some((c) => c.innerText.includes('generating'));") == true;
            if (started > asked && ended >= started && !waiting) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the preview's summary never settled: " << started - asked
                << " requests started, " << ended << " of " << started << " answered, card "
                << (waiting ? "waiting" : "not waiting");
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(session().settle().ok());
    }

    // Waits for `script`'s truth; fails the test with `what` after `timeout`.
    void expect_soon(const std::string& script, const std::string& what,
                     std::chrono::seconds timeout = 30s) {
        auto st = driver().wait_until(script, timeout);
        EXPECT_TRUE(st.ok()) << what << ": " << st.error().message();
    }
};

TEST_F(PagesSearch, EnterShowsTheKeywordRowsThenTheFullList) {
    // Every change of the rows, and whether a pass still ran, as the page drew them.
    run(R"JS(
        window.__vnSeen = [];
        const take = () => {
          const v = document.querySelector('[data-vn-search-view]');
          const rows = Array.from(document.querySelectorAll('[data-vn-result-row]'))
            .map((r) => r.getAttribute('data-vn-match'));
          const busy = !!v && v.hasAttribute('data-vn-busy');
          const key = JSON.stringify([rows, busy]);
          const last = window.__vnSeen[window.__vnSeen.length - 1];
          if (!last || last.key !== key) window.__vnSeen.push({ key, rows, busy });
        };
        window.__vnObserver?.disconnect();
        window.__vnObserver = new MutationObserver(take);
        window.__vnObserver.observe(document.body, { subtree: true, childList: true,
          attributes: true, attributeFilter: ['data-vn-busy', 'data-vn-match'] });
        return true;)JS");
    search_for("harbour");
    if (HasFatalFailure()) return;
    const Json seen = run("window.__vnObserver.disconnect(); return window.__vnSeen;");
    const Json names = row_names();
    ASSERT_TRUE(names.is_array());
    std::set<std::string> got;
    for (const Json& n : names) got.insert(n.get<std::string>());
    EXPECT_TRUE(got.contains("lease-notes.txt") && got.contains("itinerary.txt"))
        << dump_json(names);
    // The keyword pass's rows were on screen while the full pass still ran, and they were
    // keyword matches only.
    bool keyword_rows_first = false;
    for (const Json& s : seen) {
        if (!s["busy"].get<bool>() || s["rows"].empty()) continue;
        keyword_rows_first = true;
        for (const Json& m : s["rows"]) {
            const std::string type = m.is_string() ? m.get<std::string>() : "";
            EXPECT_TRUE(type == "content" || type == "filename" || type == "exact")
                << dump_json(seen);
        }
        break;
    }
    EXPECT_TRUE(keyword_rows_first) << dump_json(seen);
    EXPECT_FALSE(seen.back()["busy"].get<bool>()) << dump_json(seen);
}

TEST_F(PagesSearch, ADatePresetNarrowsTheRows) {
    search_for("harbour");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names().size(), 2u) << dump_json(row_names());
    // The date popover sits in the row that "More filters" (or "Filters") opens.
    if (!run("return !!document.querySelector('[data-vn-popover-trigger=\"date\"]');").get<bool>())
        click("[data-vn-more-filters], [data-vn-filters-button]");
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-popover-trigger='date']", 5s).ok());
    click("[data-vn-popover-trigger='date']");
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-popover='date']", 5s).ok());
    click_button("Last 7 days", "[data-vn-popover='date']");
    // The committed rows search again with the filter: the old travel note drops out.
    expect_soon(
        "const names = Array.from(document.querySelectorAll("
        "  '[data-vn-result-row] [data-vn-row-name]')).map((e) => e.innerText.trim());"
        "const v = document.querySelector('[data-vn-search-view]');"
        "return !v.hasAttribute('data-vn-busy') && names.length === 1 &&"
        "  names[0] === 'lease-notes.txt';",
        "the date preset left " + dump_json(row_names()));
    const Json trigger = run(
        "return document.querySelector('[data-vn-popover-trigger=\"date\"]').innerText.trim();");
    EXPECT_NE(trigger, "Date") << dump_json(trigger);
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesSearch.DatePopover.png").ok());
    // The filter is saved with the search preferences: clear it for the next tests.
    click_button("Clear date filter", "[data-vn-popover='date']");
    wait_search_done("harbour");
    EXPECT_EQ(row_names().size(), 2u) << dump_json(row_names());
    // Its trigger closes it again.
    click("[data-vn-popover-trigger='date']");
    expect_soon("return !document.querySelector('[data-vn-popover]');", "the popover stayed open",
                5s);
}

TEST_F(PagesSearch, CopyPathPutsTheRowsPathOnTheClipboard) {
    search_for("Lyon");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "itinerary.txt") << dump_json(row_names());
    pick_row_menu(0, "Copy Path");
    if (HasFatalFailure()) return;
    // Pasted back into the emptied box, as a user would check it.
    ASSERT_EQ(run(clear_field_script("[data-vn-search-input=\"1\"]")), true);
    auto box = driver().find_element("[data-vn-search-input=\"1\"]");
    ASSERT_TRUE(box.ok());
    ASSERT_TRUE(driver().send_keys(*box, kCtrl + "v").ok());
    const std::string path = (app().corpus / "travel" / "itinerary.txt").string();
    expect_soon("return document.querySelector('[data-vn-search-input=\"1\"]').value === " +
                    dump_json(Json(path)) + ";",
                "the pasted text is not the path " + path);
}

TEST_F(PagesSearch, FindSimilarListsTheSourceFirstAndComesBackToTheSearch) {
    search_for("Lyon");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "itinerary.txt") << dump_json(row_names());
    pick_row_menu(0, "Find Similar");
    if (HasFatalFailure()) return;
    expect_soon(
        "const box = document.querySelector('[data-vn-search-box]');"
        "const v = document.querySelector('[data-vn-search-view]');"
        "return box.innerText.includes('Similar to: itinerary.txt') &&"
        "  !v.hasAttribute('data-vn-busy') &&"
        "  document.querySelectorAll('[data-vn-result-row]').length > 1;",
        "the similar files were not listed");
    const Json matches =
        run("return Array.from(document.querySelectorAll('[data-vn-result-row]'))"
            "  .map((r) => r.getAttribute('data-vn-match'));");
    ASSERT_TRUE(matches.is_array() && !matches.empty());
    EXPECT_EQ(matches[0], "source") << dump_json(matches);
    EXPECT_EQ(row_names()[0], "itinerary.txt");
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesSearch.FindSimilar.png").ok());
    // Clearing the similar list searches the query again.
    click("[data-vn-search-box] button[aria-label='Clear search']");
    if (HasFatalFailure()) return;
    wait_search_done("Lyon");
    EXPECT_EQ(row_names()[0], "itinerary.txt") << dump_json(row_names());
}

TEST_F(PagesSearch, PreviewsThePdfPageWithTheQueryBoxedAndStartsOneWorkerForTwoPdfs) {
    // Counts the workers the page starts from here on.
    run(R"JS(
        if (!window.__vnWorkerCount) {
          const Base = window.Worker;
          window.__vnWorkerUrls = [];
          window.Worker = class extends Base {
            constructor(url, options) { super(url, options); window.__vnWorkerUrls.push(String(url)); }
          };
          window.__vnWorkerCount = true;
        }
        return true;)JS");
    search_for("SCANTWO");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "scanned_twopage.pdf") << dump_json(row_names());
    expect_soon(
        "const c = document.querySelector('[data-vn-pdf-canvas]');"
        "return !!c && c.width > 0 &&"
        "  document.querySelector('[data-vn-pdf-page]')?.innerText.trim() === "
        "'Page 2 of 2';",
        "the scanned PDF's second page was not drawn");
    search_for("ZEBRATHREE");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "digital_multipage.pdf") << dump_json(row_names());
    expect_soon(
        "return document.querySelectorAll('[data-vn-pdf-highlight]').length > 0 &&"
        "  document.querySelector('[data-vn-pdf-page]')?.innerText.trim() === "
        "'Page 3 of 3';",
        "page 3 with the query boxed was not shown; the page's PDF messages:\n" +
            pdf_console_lines());
    // A later, fuller pass of the search may draw the preview anew: the box is read once it
    // is back.
    const std::string geometry =
        "const ce = document.querySelector('[data-vn-pdf-canvas]');"
        "const be = document.querySelector('[data-vn-pdf-highlight]');"
        "if (!ce || !be) return null;"
        "const c = ce.getBoundingClientRect(), b = be.getBoundingClientRect();"
        "return { inside: b.left >= c.left && b.right <= c.right + 1 && b.top >= c.top &&"
        "  b.bottom <= c.bottom + 1, width: b.width, height: b.height };";
    Json canvas;
    for (int tries = 0; tries < 100 && !canvas.is_object(); ++tries) {
        if (tries > 0) std::this_thread::sleep_for(100ms);
        canvas = run(geometry);
    }
    ASSERT_TRUE(canvas.is_object()) << "the boxed page went and did not come back";
    EXPECT_EQ(canvas["inside"], true) << dump_json(canvas);
    EXPECT_GT(canvas["width"].get<double>(), 5) << dump_json(canvas);
    const Json workers =
        run("return window.__vnWorkerUrls.filter((u) => u.includes('pdf.worker')).length;");
    EXPECT_EQ(workers, 1) << dump_json(run("return window.__vnWorkerUrls;"));
}

TEST_F(PagesSearch, PreviewsTheWorkbookWithItsSheetTabsAndMergedCells) {
    const size_t asked = command_stamps("command-start", "summarize_file");
    search_for("CHERRYSHEET");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "threesheet.xlsx") << dump_json(row_names());
    expect_soon("return !!document.querySelector('[data-vn-sheet-grid]');",
                "the sheet grid was not drawn");
    EXPECT_EQ(run("return Array.from(document.querySelectorAll('[data-vn-sheet] [role=\"tab\"]'))"
                  "  .map((t) => t.innerText.trim());"),
              Json::array({"First", "Second", "Third"}));
    // The probe's sheet is shown first; the first sheet's title spans three columns.
    EXPECT_EQ(run("return document.querySelector('[data-vn-sheet] [aria-selected=\"true\"]')"
                  "  ?.innerText.trim();"),
              "Third");
    // The tabs sit below the summary card, which comes and goes on its own time.
    wait_summary_settled(asked);
    if (HasFatalFailure()) return;
    click_button("First", "[data-vn-sheet]");
    expect_soon(
        "const m = document.querySelector('[data-vn-sheet-merge]');"
        "return !!m && m.innerText.includes('apples');",
        "the merged title of the first sheet was not drawn");
    // The user's choice holds: nothing puts the probe's sheet back.
    EXPECT_EQ(run("return document.querySelector('[data-vn-sheet] [aria-selected=\"true\"]')"
                  "  ?.innerText.trim();"),
              "First");
}

TEST_F(PagesSearch, PreviewsTheWordFile) {
    search_for("WORDLARK");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "minutes.docx") << dump_json(row_names());
    // Drawn by the Word renderer, not the indexed text the preview falls back to.
    expect_soon(
        "const p = document.querySelector('[data-vn-preview-pane] .vn-docx-host');"
        "return !!p && p.innerText.includes('Meeting minutes') &&"
        "  p.innerText.includes('WORDLARK');",
        "the Word file was not drawn");
}

TEST_F(PagesSearch, PreviewsTheSlides) {
    search_for("GAMMASLIDE");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "threeslide.pptx") << dump_json(row_names());
    expect_soon("return document.querySelectorAll('[data-vn-slide]').length === 3;",
                "the three slides were not drawn");
    EXPECT_EQ(run("return document.querySelector('[data-vn-slide=\"3\"]').innerText"
                  "  .includes('GAMMASLIDE');"),
              true);
}

TEST_F(PagesSearch, PreviewsATextFileWithItsPassageMarked) {
    search_for("harbour lease");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "lease-notes.txt") << dump_json(row_names());
    // The file itself, read by a byte-range request, with the indexed passage marked.
    expect_soon(
        "const t = document.querySelector('[data-vn-preview-pane] [data-vn-text-preview]');"
        "const marked = Array.from(t?.querySelectorAll('[data-vn-passage]') ?? [])"
        "  .map((e) => e.textContent).join('');"
        "return marked.includes('The harbour flat lease ends on 31 March 2027') &&"
        "  Array.from(t.querySelectorAll('[data-vn-term]')).some((e) => e.textContent === "
        "'lease');",
        "the text preview did not mark the passage");
    EXPECT_EQ(run("return document.querySelector('[data-vn-preview-pane]')"
                  "  .getAttribute('data-vn-previewer');"),
              "universal");
}

TEST_F(PagesSearch, RendersAMarkdownFile) {
    search_for("beans overnight");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "recipes.md") << dump_json(row_names());
    // The pane and the Markdown previewer arrive as chunks of their own.
    ASSERT_TRUE(driver()
                    .wait_until("return Array.from(document.querySelectorAll("
                                "'[data-vn-markdown-preview] button')).some((b) =>"
                                "  b.textContent.trim() === 'raw');",
                                30s)
                    .ok());
    click_button("raw", "[data-vn-markdown-preview]");
    expect_soon(
        "return !!document.querySelector('[data-vn-markdown-preview] pre')"
        "  ?.textContent.startsWith('# Weekday recipes');",
        "the raw Markdown was not shown");
    click_button("rendered", "[data-vn-markdown-preview]");
    expect_soon(
        "const h = document.querySelector('[data-vn-markdown-rendered] h1');"
        "return !!h && h.textContent === 'Weekday recipes';",
        "the Markdown file was not rendered");
}

// The web view's media stack opens no address of the asset protocol: the previewers read the
// clip through it and play it from a blob: address. A WebM clip made by gst-launch-1.0 (found
// by the watcher) reports its two seconds; a WAV tone plays.
TEST_F(PagesSearch, PreviewsAWebmClipAndAWavToneThatPlay) {
    const fs::path media = app().corpus / "zz-media";
    fs::create_directories(media);
    ASSERT_EQ(
        run_program({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=60", "!",
                     "video/x-raw,framerate=30/1,width=160,height=120", "!", "vp8enc", "!",
                     "webmmux", "!", "filesink", "location=" + (media / "vnclip.webm").string()}),
        0);
    ASSERT_EQ(run_program({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=100", "!", "wavenc",
                           "!", "filesink", "location=" + (media / "vntone.wav").string()}),
              0);
    // Found by name once the watcher has indexed the new files.
    auto found = [&](const std::string& word, const std::string& name) {
        for (int i = 0; i < 30; ++i) {
            search_for(word);
            if (HasFatalFailure()) return false;
            const Json names = row_names();
            if (!names.empty() && names[0] == name) return true;
            std::this_thread::sleep_for(2s);
        }
        return false;
    };
    ASSERT_TRUE(found("vnclip", "vnclip.webm")) << dump_json(row_names());
    const std::string video = "document.querySelector('[data-vn-preview-pane] video')";
    expect_soon("const v = " + video +
                    ";"
                    "return !!v && v.src.startsWith('blob:') && v.readyState >= 1 &&"
                    "  Math.abs(v.duration - 2) < 0.2;",
                "the WebM clip did not report its two seconds");
    if (HasFailure())
        std::printf("video: %s\n",
                    dump_json(run("const v = " + video +
                                  "; return v ? [v.src, v.readyState, v.duration, v.error?.code ?? "
                                  "null] : document.querySelector('[data-vn-preview-pane]')"
                                  "?.innerText ?? null;"))
                        .c_str());
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesSearch.Video.png").ok());

    ASSERT_TRUE(found("vntone", "vntone.wav")) << dump_json(row_names());
    const std::string audio = "document.querySelector('[data-vn-preview-pane] audio')";
    expect_soon("const a = " + audio +
                    "; if (!a || a.readyState < 1) return false;"
                    "a.muted = true; if (a.paused) a.play().catch(() => {});"
                    "return a.currentTime > 0.2;",
                "the WAV tone did not play");
    if (HasFailure())
        std::printf("audio: %s\n",
                    dump_json(run("const a = " + audio +
                                  "; return a ? [a.src, a.readyState, a.currentTime, a.error?.code "
                                  "?? null] : null;"))
                        .c_str());
    run("const a = " + audio + "; a?.pause(); return true;");
}

// Last: the rename changes the corpus, and the watcher indexes it again meanwhile.
TEST_F(PagesSearch, RenamingARowRenamesTheFileOnDiskAndSearchesAgain) {
    search_for("recipes");
    if (HasFatalFailure()) return;
    ASSERT_EQ(row_names()[0], "recipes.md") << dump_json(row_names());
    pick_row_menu(0, "Suggest better name…");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-rename-dialog] input", 10s).ok());
    // Name suggestions may come or say why not; the typed base name wins either way.
    expect_soon(
        "const d = document.querySelector('[data-vn-rename-dialog]');"
        "return !d.querySelector('.animate-spin, .animate-spin-1s');",
        "the suggestions never ended");
    auto field = driver().find_element("[data-vn-rename-dialog] input");
    ASSERT_TRUE(field.ok());
    ASSERT_EQ(run(clear_field_script("[data-vn-rename-dialog] input")), true);
    ASSERT_TRUE(
        driver().send_keys(*field, "weekday-recipes" + std::string(webdriver::kEnterKey)).ok());
    expect_soon("return !document.querySelector('[data-vn-rename-dialog]');",
                "the dialog stayed open");
    EXPECT_TRUE(fs::exists(app().corpus / "weekday-recipes.md"));
    EXPECT_FALSE(fs::exists(app().corpus / "recipes.md"));
    // The search ran again: only its rows can carry the new name.
    expect_soon(
        "const n = document.querySelector('[data-vn-result-row=\"0\"] [data-vn-row-name]');"
        "return !!n && n.innerText.trim() === 'weekday-recipes.md';",
        "the rows still read " + dump_json(row_names()));
}

}  // namespace
}  // namespace vantorel::testing
