// Clean-up of the captioner's raw output: the scrub of the "araf..." words captioning models
// tend to emit, trimming, and the rule that rejects captions with no usable text. Free
// functions over strings; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel::ml {

// Drops the words whose letters, lower-cased, spell one of the known artefacts ("arafed",
// "araffe", ...), joins the rest with single spaces and upper-cases the first character.
std::string scrub_blip_artifacts(std::string_view text);
// Whether scrub_blip_artifacts drops at least one word of the text.
bool holds_blip_artifact(std::string_view text);

// The whole caption clean-up: scrub, trim, strip trailing '.', ',' and line feeds, refuse a
// caption of at most two characters or without a letter or digit, upper-case the first
// character.
Result<std::string> finish_caption(std::string_view raw);

// Upper-cases the first character by the full Unicode mapping (which may give several).
std::string upper_first(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped: \n,
// \r, \t and \0 by name, the others as \u{HEX}.
std::string quoted_debug(std::string_view text);

}  // namespace vantorel::ml
