/*
 * Classifies a search query by matching it against constant word and extension tables, and offers
 * byte-level phrase and token helpers. Intent detection and type filtering share one path: the
 * query is lower-cased, cut into words at whitespace and compared with the type-word rows in table
 * order. Detection then maps the matched row's extensions to an intent, with substring tests on
 * the lower-cased query before and after that step. The length and phrase functions do not use the
 * tables. Functions that return vectors of string views point into the caller's text, so that text
 * must outlive the result.
 */
#include "search/query_analysis.h"

#include <algorithm>

#include "core/text_case.h"
#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

// Words that mark an intent anywhere inside the lower-cased query.
constexpr std::string_view kVisualWords[] = {
    "photo",    "picture",   "image",     "close up", "closeup", "screenshot", "selfie",
    "portrait", "thumbnail", "wallpaper", "painting", "drawing", "logo"};
constexpr std::string_view kCodeWords[] = {
    "function", "class",  "def",     "code",     "error",   "bug",       "variable",
    "import",   "module", "api",     "endpoint", "hook",    "component", "coding",
    "exercise", "script", "program", "syntax",   "compile", "debug"};
// Tried after the code words, so "error report" is Code: "error" hits first. Entries that are also
// type words, such as "presentation", still count here when punctuation clings to them, because
// this is a substring test.
constexpr std::string_view kDocumentWords[] = {
    "report",    "invoice",       "letter",      "insurance", "contract",    "salary",
    "document",  "receipt",       "certificate", "resume",    "cv",          "proposal",
    "agreement", "meeting notes", "minutes",     "memo",      "spreadsheet", "presentation"};

// The extension classes of intent detection (not those of the file-type weights).
constexpr std::string_view kVisualExtensions[] = {
    "jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif", "heic", "raw", "cr2", "nef", "arw"};
constexpr std::string_view kCodeExtensions[] = {
    "py", "js", "ts", "tsx", "jsx", "rs", "go", "java", "c", "cpp", "h", "cs", "rb", "php", "sh"};
// Spans the extensions of the PDF, documents, spreadsheets, presentations, e-mail, notes and
// e-books rows below. One shared extension is enough to give a row this class, and no row
// currently mixes classes.
constexpr std::string_view kDocumentExtensions[] = {"pdf", "docx", "doc",  "odt",  "rtf", "xlsx",
                                                    "xls", "csv",  "ods",  "pptx", "ppt", "odp",
                                                    "txt", "md",   "epub", "eml"};

// The rows of FILE_TYPE_GROUPS.
// images
constexpr std::string_view kImagesTypeWords[] = {
    "photo",          "photos",     "photograph", "photographs", "picture",        "pictures",
    "image",          "images",     "foto",       "fotos",       "fotoğraf",       "fotoğraflar",
    "resim",          "resimler",   "görsel",     "görseller",   "bild",           "bilder",
    "imagen",         "imágenes",   "immagine",   "immagini",    "afbeelding",     "afbeeldingen",
    "zdjęcie",        "zdjęcia",    "фото",       "фотография",  "фотографии",     "изображение",
    "картинка",       "صورة",       "صور",        "写真",        "画像",           "照片",
    "图片",           "사진",       "screenshot", "screenshots", "bildschirmfoto", "captura",
    "selfie",         "selfies",    "portrait",   "portraits",   "thumbnail",      "thumbnails",
    "wallpaper",      "wallpapers", "painting",   "paintings",   "drawing",        "drawings",
    "ekran görüntüsü"};
constexpr std::string_view kImagesTypeExtensions[] = {
    "jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif", "heic", "raw", "cr2", "nef", "arw"};
// PDF
constexpr std::string_view kPdfTypeWords[] = {"pdf", "pdfs"};
constexpr std::string_view kPdfTypeExtensions[] = {"pdf"};
// documents
constexpr std::string_view kDocumentsTypeWords[] = {
    "docx",      "word",      "belge",     "belgeler",   "döküman",   "doküman",
    "dokument",  "dokumente", "documento", "documentos", "documenti", "документ",
    "документы", "وثيقة",     "مستند",     "文書",       "文档",      "문서"};
constexpr std::string_view kDocumentsTypeExtensions[] = {"docx", "doc", "odt", "rtf"};
// spreadsheets
constexpr std::string_view kSpreadsheetsTypeWords[] = {"excel",
                                                       "spreadsheet",
                                                       "spreadsheets",
                                                       "tablo",
                                                       "tablolar",
                                                       "çizelge",
                                                       "tabelle",
                                                       "tabellen",
                                                       "tabellenkalkulation",
                                                       "foglio",
                                                       "fogli",
                                                       "planilha",
                                                       "planilhas",
                                                       "arkusz",
                                                       "arkusze",
                                                       "таблица",
                                                       "таблицы",
                                                       "جدول",
                                                       "スプレッドシート",
                                                       "表格",
                                                       "电子表格",
                                                       "스프레드시트",
                                                       "hoja de cálculo"};
constexpr std::string_view kSpreadsheetsTypeExtensions[] = {"xlsx", "xls", "csv", "ods"};
// presentations
constexpr std::string_view kPresentationsTypeWords[] = {
    "powerpoint",     "presentation", "presentations",
    "slide",          "slides",       "sunum",
    "sunumlar",       "slayt",        "präsentation",
    "präsentationen", "presentación", "presentaciones",
    "presentazione",  "apresentação", "prezentacja",
    "презентация",    "презентации",  "プレゼンテーション",
    "演示文稿",       "프레젠테이션", "عرض تقديمي"};
constexpr std::string_view kPresentationsTypeExtensions[] = {"pptx", "ppt", "odp"};
// code
constexpr std::string_view kCodeTypeWords[] = {
    "code",  "codes",      "script",    "scripts", "program", "programs", "kod",        "kodlar",
    "betik", "programlar", "skript",    "código",  "códigos", "codice",   "programma",  "код",
    "коды",  "скрипт",     "программа", "コード",  "代码",    "코드",     "source code"};
// Holds the same entries as kCodeExtensions, but serves another purpose: this list is what a type
// filter returns, the other only decides the intent. Changing one does not change the other.
constexpr std::string_view kCodeTypeExtensions[] = {
    "py", "js", "ts", "tsx", "jsx", "rs", "go", "java", "c", "cpp", "h", "cs", "rb", "php", "sh"};
// music
constexpr std::string_view kMusicTypeWords[] = {
    "music",   "song",    "songs",    "audio",   "recording", "recordings", "track",    "tracks",
    "müzik",   "şarkı",   "şarkılar", "ses",     "kayıt",     "musik",      "lied",     "lieder",
    "musique", "chanson", "música",   "canción", "canzone",   "muzyka",     "piosenka", "музыка",
    "песня",   "песни",   "音楽",     "音乐",    "歌曲",      "음악",       "노래"};
// None of these, nor the video extensions, is in an intent class, so a music or video word yields
// a type filter but settles no intent by itself.
constexpr std::string_view kMusicTypeExtensions[] = {"mp3", "flac", "wav", "aac",
                                                     "ogg", "wma",  "m4a", "opus"};
// video
constexpr std::string_view kVideoTypeWords[] = {
    "video", "videos", "clip",  "clips", "movie",  "movies", "film", "films", "vidéo",  "vidéos",
    "vídeo", "vídeos", "видео", "фильм", "фильмы", "ビデオ", "动画", "视频",  "비디오", "영상"};
constexpr std::string_view kVideoTypeExtensions[] = {"mp4", "mkv",  "avi", "mov",
                                                     "wmv", "webm", "flv"};
// e-mail
constexpr std::string_view kEmailTypeWords[] = {"email",   "emails", "e-mail", "mail",    "mails",
                                                "e-posta", "eposta", "correo", "correos", "почта",
                                                "письмо",  "メール", "邮件",   "이메일"};
constexpr std::string_view kEmailTypeExtensions[] = {"eml"};
// notes
constexpr std::string_view kNotesTypeWords[] = {
    "note",    "notes",   "text",     "texts", "memo",    "memos", "not",
    "notlar",  "metin",   "metinler", "notiz", "notizen", "nota",  "notas",
    "appunti", "заметка", "заметки",  "текст", "ノート",  "笔记",  "메모"};
constexpr std::string_view kNotesTypeExtensions[] = {"txt", "md"};
// e-books
constexpr std::string_view kEbooksTypeWords[] = {"ebook", "ebooks", "e-book", "e-kitap", "kitap",
                                                 "livre", "libro",  "buch",   "książka", "книга"};
// "pdf" is in this row and in the PDF row. A query with "ebook" gets both extensions, while "pdf
// ebook" gets just "pdf", since the PDF row comes earlier.
constexpr std::string_view kEbooksTypeExtensions[] = {"epub", "pdf"};
// Row order is priority, whatever the word order in the query: "email photos" selects images
// because that row is tried before e-mail. A word placed in two rows would only ever select the
// earlier one. The spans point at the static arrays above, which live as long as the program.
// Words must be lower case, as they are compared with a lowered query.
constexpr FileTypeGroup kFileTypeGroups[] = {
    {"images", kImagesTypeWords, kImagesTypeExtensions},
    {"PDF", kPdfTypeWords, kPdfTypeExtensions},
    {"documents", kDocumentsTypeWords, kDocumentsTypeExtensions},
    {"spreadsheets", kSpreadsheetsTypeWords, kSpreadsheetsTypeExtensions},
    {"presentations", kPresentationsTypeWords, kPresentationsTypeExtensions},
    {"code", kCodeTypeWords, kCodeTypeExtensions},
    {"music", kMusicTypeWords, kMusicTypeExtensions},
    {"video", kVideoTypeWords, kVideoTypeExtensions},
    {"e-mail", kEmailTypeWords, kEmailTypeExtensions},
    {"notes", kNotesTypeWords, kNotesTypeExtensions},
    {"e-books", kEbooksTypeWords, kEbooksTypeExtensions},
};

// Plain byte search, so an entry also hits inside a longer word ("photo" in "photos"), and an
// entry with a space needs exactly that one space in the text.
template <size_t N>
bool contains_any(std::string_view haystack, const std::string_view (&words)[N]) {
    return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) {
        return haystack.find(w) != std::string_view::npos;
    });
}

// Whole-string equality, which keeps "c" apart from "cpp" and "doc" apart from "docx".
template <size_t N>
bool is_one_of(std::string_view value, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Returns views into `s`, without copying. Runs of whitespace produce no empty words: "a", two
// spaces, "bc" gives "a" and "bc", and blank input gives an empty vector.
std::vector<std::string_view> whitespace_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t begin = 0;
    bool in_word = false;
    for (size_t i = 0; i < s.size();) {
        // Decoding whole characters lets a whitespace character of several bytes end a word
        // without being split. The loop relies on d.len being at least 1 to move forward.
        const Utf8Char d = decode_utf8(s, i);
        if (text::is_whitespace(d.cp)) {
            if (in_word) words.push_back(s.substr(begin, i - begin));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            begin = i;
        }
        i += d.len;
    }
    // A word that reaches the end of the text has no whitespace after it to trigger the push in
    // the loop.
    if (in_word) words.push_back(s.substr(begin));
    return words;
}

// A type word matches when it equals a query word; a phrase (a type word with spaces) when
// its words follow each other among the query's words.
bool type_word_matches(std::string_view type_word, const std::vector<std::string_view>& words) {
    // Single words need full equality, so "code" does not match "codes"; that is why the tables
    // list plurals and inflected forms separately.
    if (type_word.find(' ') == std::string_view::npos)
        return std::find(words.begin(), words.end(), type_word) != words.end();
    const std::vector<std::string_view> phrase = whitespace_words(type_word);
    // Comparing word by word makes the amount of whitespace irrelevant: "ekran görüntüsü" matches
    // with two spaces between its words too, but not with another word in between.
    return std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) != words.end();
}

// Expects text that is already lower-cased. The words are views into `lowered`, but the result
// holds its own strings copied from the table, so it stays valid after the lowered text is gone.
std::optional<std::vector<std::string>> type_filter_of_lowered(std::string_view lowered) {
    const std::vector<std::string_view> words = whitespace_words(lowered);
    if (words.empty()) return std::nullopt;
    for (const FileTypeGroup& group : FILE_TYPE_GROUPS) {
        for (std::string_view w : group.words) {
            if (type_word_matches(w, words))
                return std::vector<std::string>(group.extensions.begin(), group.extensions.end());
        }
    }
    return std::nullopt;
}

// Independent of the locale, unlike std::isalnum. Each byte of a multi-byte UTF-8 character is
// 0x80 or higher and falls outside all three ranges, so non-ASCII letters count as separators for
// the callers.
bool is_ascii_alnum(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

}  // namespace

// A const at namespace scope has internal linkage unless declared extern, and other source files
// need this symbol. It is constant-initialised, so it can be read even during static
// initialisation.
extern const std::span<const FileTypeGroup> FILE_TYPE_GROUPS = kFileTypeGroups;

std::string_view intent_name(QueryIntent intent) {
    // There is no default label, so compilers can warn when a new enumerator lacks a case. Neutral
    // and out-of-range values both reach the final return.
    switch (intent) {
        case QueryIntent::Visual:
            return "visual";
        case QueryIntent::Document:
            return "document";
        case QueryIntent::Code:
            return "code";
        case QueryIntent::Neutral:
            break;
    }
    return "neutral";
}

// Runs from the strongest signal to the weakest and returns at the first hit, so reordering the
// steps changes results for queries that carry several signals.
QueryIntent detect_intent(std::string_view query) {
    const std::string lowered = to_lower(query);
    if (contains_any(lowered, kVisualWords)) return QueryIntent::Visual;
    // Whole-word matching adds the languages that the visual, code and document word lists lack:
    // "fotos" contains no visual word, but selects the images row, whose "jpg" makes it Visual.
    if (auto extensions = type_filter_of_lowered(lowered)) {
        auto any_in = [&](const auto& set) {
            return std::any_of(extensions->begin(), extensions->end(),
                               [&](const std::string& e) { return is_one_of(e, set); });
        };
        if (any_in(kVisualExtensions)) return QueryIntent::Visual;
        if (any_in(kCodeExtensions)) return QueryIntent::Code;
        if (any_in(kDocumentExtensions)) return QueryIntent::Document;
    }
    // Also reached when a row matched without an intent class: "song api" selects the music row,
    // passes the three tests above and becomes Code through "api".
    if (contains_any(lowered, kCodeWords)) return QueryIntent::Code;
    if (contains_any(lowered, kDocumentWords)) return QueryIntent::Document;
    return QueryIntent::Neutral;
}

std::optional<std::vector<std::string>> extract_type_filter(std::string_view query) {
    // The lowered temporary lives until the end of this statement, long enough because the
    // returned strings do not refer to it.
    return type_filter_of_lowered(to_lower(query));
}

bool keyword_query_too_short(std::string_view query) {
    // The trimmed query is [begin, end): from its first to the end of its last non-whitespace
    // character.
    size_t begin = query.size();
    // With `begin` at the size and `end` at 0, a blank query leaves an empty range, so the
    // counting loop does not run and the count stays 0.
    size_t end = 0;
    for (size_t i = 0; i < query.size();) {
        const Utf8Char d = decode_utf8(query, i);
        if (!text::is_whitespace(d.cp)) {
            // The minimum keeps the first non-whitespace position, while `end` moves on with each
            // later one.
            begin = std::min(begin, i);
            end = i + d.len;
        }
        i += d.len;
    }
    size_t count = 0;
    bool ascii_digit = false;
    // Stops at the third character, as more cannot change the answer. Whitespace inside the
    // trimmed range counts, so "a b" has three characters and is long enough.
    for (size_t i = begin; i < end && count <= 2;) {
        const Utf8Char d = decode_utf8(query, i);
        ++count;
        ascii_digit = ascii_digit || (d.cp >= '0' && d.cp <= '9');
        i += d.len;
    }
    if (count > 2) return false;
    if (count < 2) return true;
    // Exactly two characters remain here. For " a1 " the range is [1, 3), the digit is seen and
    // the result is false.
    return !ascii_digit;
}

bool contains_whole_phrase(std::string_view haystack, std::string_view phrase) {
    // find reports an empty needle at position 0, so without this check an empty phrase would be
    // found in an empty text.
    if (phrase.empty()) return false;
    size_t from = 0;
    while (from <= haystack.size()) {
        const size_t at = haystack.find(phrase, from);
        if (at == std::string_view::npos) return false;
        const size_t after = at + phrase.size();
        // Only the neighbours are tested, not the phrase's own edges: "c++" is rejected in "c++17"
        // because "1" follows, while "art" is accepted in "my_art" because "_" is a boundary.
        const bool left_ok =
            at == 0 || !is_ascii_alnum(static_cast<unsigned char>(haystack[at - 1]));
        const bool right_ok = after >= haystack.size() ||
                              !is_ascii_alnum(static_cast<unsigned char>(haystack[after]));
        if (left_ok && right_ok) return true;
        // Steps one character past the rejected start, not past the whole phrase. For "a a" in "ba
        // a a", the hit at 1 fails because of the "b", and the overlapping hit at 3 succeeds; a
        // jump of three bytes would miss it.
        from = at + decode_utf8(haystack, at).len;
    }
    return false;
}

// Returns views into `phrase`, in order and with duplicates kept. "c++ api-v2 x" gives "api" and
// "v2". Non-ASCII letters split runs, so "müzik" gives just "zik".
std::vector<std::string_view> phrase_token_runs(std::string_view phrase) {
    std::vector<std::string_view> runs;
    size_t i = 0;
    while (i < phrase.size()) {
        while (i < phrase.size() && !is_ascii_alnum(static_cast<unsigned char>(phrase[i]))) ++i;
        size_t j = i;
        while (j < phrase.size() && is_ascii_alnum(static_cast<unsigned char>(phrase[j]))) ++j;
        // Drops single characters, and also the empty run left when the phrase ends in separators
        // and `i` and `j` both stand at its end.
        if (j - i >= 2) runs.push_back(phrase.substr(i, j - i));
        i = j;
    }
    return runs;
}

}  // namespace vantorel::search
