/*
 * Builds location markers in one place: the returning form calls the appending one, so kind
 * "section" and number 3 give identical bytes from both.
 */
#include "extract/location_marker.h"

namespace vantorel::extract {

void append_location_marker(std::string& out, std::string_view kind, int64_t number) {
    out.append(kMarkerPrefix);
    out.append(kind);
    out.push_back(':');
    out.append(std::to_string(number));
    out.append(kMarkerSuffix);
}

std::string location_marker(std::string_view kind, int64_t number) {
    std::string out;
    append_location_marker(out, kind, number);
    return out;
}

}  // namespace vantorel::extract
