// Text of Outlook item files: MAPI properties read straight from the compound file's streams
// (subject, sender, recipients, times, attachment names, plain-text or HTML body), decoded in
// the form stored: UTF-16, or 8-bit text in the message's code page. `extract_msg` (declared
// in legacy.h) is the reader; the helpers below are exposed for tests. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/compound_file.h"

namespace vantorel::extract::ole2 {

// The text value of a property of the storage at `storage_path` ("" for the message itself):
// the UTF-16 form when stored, else the 8-bit form in `code_page` (65001 is UTF-8, anything
// else Windows-1252); NULs dropped, not trimmed. None when neither form is stored.
std::optional<std::string> prop_string(const CompoundFile& file, std::string_view storage_path,
                                       uint16_t property_id, uint32_t code_page);

// "Name <address>", or whichever of the two is not empty (both trimmed); the address alone
// when they are equal.
std::string mailbox(std::optional<std::string_view> name, std::optional<std::string_view> address);

// Paths ("/" + name) of the root's child storages whose names begin with `prefix`, in byte
// order of their names, at most the first 512.
std::vector<std::string> child_storages(const CompoundFile& file, std::string_view prefix);

// A FILETIME (100 ns units since 1601-01-01 UTC) as an RFC 2822 date in UTC, such as
// "Tue, 1 Jul 2003 10:52:37 +0000"; none for 0 or a year after 9999.
std::optional<std::string> filetime_to_rfc2822(uint64_t filetime);

}  // namespace vantorel::extract::ole2
