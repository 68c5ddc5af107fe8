// ICU's common library (libicuuc), loaded on the first character or text outside ASCII rather
// than linked: a process start then does not map and relocate it, and a command that meets
// only ASCII never loads it. The bound functions form one table. Loaded once per process and
// never unloaded; any thread may call.
#pragma once

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/shared_library.h"

// Every ICU function the program calls. ICU's headers rename each one with the library's
// version (u_charType is u_charType_72), so the table's members and the names bound carry the
// suffix of the headers built against, which is also the library's file name.
#define VANTOREL_UNICODE_FUNCTIONS(X) \
    X(u_hasBinaryProperty)            \
    X(u_charType)                     \
    X(u_tolower)                      \
    X(u_strToLower)                   \
    X(u_strToUpper)                   \
    X(u_strToUTF8WithSub)             \
    X(u_strFromUTF8WithSub)           \
    X(ucasemap_open)                  \
    X(ucasemap_close)                 \
    X(ucasemap_utf8ToLower)           \
    X(unorm2_getNFCInstance)          \
    X(unorm2_getNFDInstance)          \
    X(unorm2_getNFKCInstance)         \
    X(unorm2_getNFKDInstance)         \
    X(unorm2_hasBoundaryBefore)       \
    X(unorm2_isNormalized)            \
    X(unorm2_normalize)               \
    X(utext_openUTF8)                 \
    X(utext_close)                    \
    X(ubrk_open)                      \
    X(ubrk_close)                     \
    X(ubrk_setUText)                  \
    X(ubrk_first)                     \
    X(ubrk_next)                      \
    X(ucnv_open)                      \
    X(ucnv_close)                     \
    X(ucnv_toUChars)

namespace vantorel {

VANTOREL_LIBRARY_TABLE(UnicodeFunctions, VANTOREL_UNICODE_FUNCTIONS);

// The bound table, or why libicuuc cannot be loaded.
const Result<const UnicodeFunctions*>& unicode_library();

// The bound table, or null when the library cannot be loaded (the reason is logged once);
// callers then answer as for a character or text ICU knows nothing about.
const UnicodeFunctions* unicode_functions();

// Appends the full lower-case form of the valid UTF-8 `utf8` in the root locale, with context
// rules (final sigma) applied over the whole text. False, with `out` as it was, when ICU
// cannot be loaded or fails.
bool append_lower_in_root_locale(std::string& out, std::string_view utf8);

// The text in Unicode normal form C (composed: "e" + U+0301 becomes U+00E9), the one form
// in which indexed text and queries are compared. A text of characters below U+0300 only
// (every ASCII and Latin-1 text) is returned as it is without loading ICU; so is a text that
// is NFC already, and any text when ICU cannot be loaded. A text that is composed has each
// invalid UTF-8 sequence replaced by U+FFFD.
std::string to_nfc(std::string_view utf8);

// Binds the table from the library `soname`; the error names the library and the first
// function it lacks.
Result<UnicodeFunctions> bind_unicode_library(const char* soname);

}  // namespace vantorel
