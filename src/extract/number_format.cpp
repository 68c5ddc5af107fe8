/*
 * Decides whether a cell's number is to be shown as a date or time. A custom code is scanned once,
 * when it is added, and just the verdict is stored. Each cell format is then resolved to one flag,
 * so the lookup for a cell is a bounds check and a read. Custom formats must be added before the
 * cell formats that use them, because a flag already resolved does not change afterwards.
 */
#include "extract/number_format.h"

#include <cctype>

namespace vantorel::extract {

bool is_builtin_date_format(uint32_t id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
           (id >= 50 && id <= 58);
}

bool is_date_format_code(std::string_view code) {
    size_t i = 0;
    while (i < code.size()) {
        char c = code[i];
        if (c == '"') {  // quoted literal text
            size_t end = code.find('"', i + 1);
            // An unclosed quote makes the rest literal; a date letter before it would already have
            // returned true.
            if (end == std::string_view::npos) return false;
            i = end + 1;
            continue;
        }
        if (c == '\\' || c == '_' || c == '*') {  // escaped, padding and fill characters
            // Skips the following character too, so "\d" is no day part; an index past the end
            // simply ends the loop.
            i += 2;
            continue;
        }
        if (c == '[') {
            size_t end = code.find(']', i + 1);
            if (end == std::string_view::npos) return false;
            std::string_view inner = code.substr(i + 1, end - i - 1);
            // Elapsed time ([h], [mm], [ss]) is a time; colours, conditions and locales are not.
            if (!inner.empty()) {
                char first = static_cast<char>(std::tolower(static_cast<unsigned char>(inner[0])));
                bool elapsed = first == 'h' || first == 'm' || first == 's';
                // "[hh]" passes because all its letters match the first; "[magenta]" fails at its
                // second letter.
                for (char x : inner)
                    if (std::tolower(static_cast<unsigned char>(x)) != first) elapsed = false;
                if (elapsed) return true;
            }
            i = end + 1;
            continue;
        }
        switch (std::tolower(static_cast<unsigned char>(c))) {
            case 'd':
            case 'm':
            case 'y':
            case 'h':
            case 's':
                return true;
            default:
                break;
        }
        ++i;
    }
    return false;
}

void DateStyles::add_format(uint32_t id, std::string_view code) {
    // At the limit a known id can still be replaced, while a new one falls back on the built-in
    // ranges.
    if (custom_.size() >= kMaxNumberFormats && !custom_.contains(id)) return;
    custom_[id] = is_date_format_code(code);
}

void DateStyles::add_cell_format(uint32_t format_id) {
    if (styles_.size() >= kMaxCellFormats) return;
    auto it = custom_.find(format_id);
    // A custom code overrides the built-in meaning of its id: 14 redefined as "0.00" is a plain
    // number.
    styles_.push_back(it != custom_.end() ? it->second : is_builtin_date_format(format_id));
}

bool DateStyles::is_date(uint32_t style_index) const {
    return style_index < styles_.size() && styles_[style_index];
}

}  // namespace vantorel::extract
