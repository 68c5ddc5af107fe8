// Removes private text from one log line before it leaves the machine in a report: the marked
// search text ("q«...»"), file-system paths (only the kind of file, its extension, is kept),
// e-mail addresses, the values of secret-looking keys and bearer tokens, and the user's login
// and real names. Pure functions; the process's names are read once from the password
// database. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::diagnostics {

// The words that name the user, compared as whole words in any ASCII case: the login name and
// each word of the real name, each kept only when it has at least 3 characters.
struct RedactionNames {
    std::vector<std::string> words;  // lower-cased

    // From a login and a real-name field ("Ann Smith,Room 4,..."; only the part before the
    // first comma counts).
    static RedactionNames from(std::string_view login, std::string_view real_name);
    // The names of the process's user (getpwuid), read once per process.
    static const RedactionNames& of_process();
};

// True for the characters that end a path: Unicode white space and " ' ) , ; < > ] | }.
bool is_path_end(char32_t c);
// True when the last component of `run` (trailing ":" and "." removed) carries an extension
// of 1 to 8 ASCII letters or digits after a dot that is not its first character.
bool has_extension(std::string_view run);

// The redacted line, with the process's names.
std::string redact_line(std::string_view line);
// The same with the given names.
std::string redact_line(std::string_view line, const RedactionNames& names);

}  // namespace vantorel::diagnostics
