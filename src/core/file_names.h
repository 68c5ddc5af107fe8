// A path's last part and its parent as text, and the lower-cased extension that picks a file's
// reader and type: how every layer names a file it shows, stores or classifies. Pure functions;
// any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel {

// The part of the file name after its last "."; none for names without a "." and for names
// whose only "." is their first character; lower-cased with `to_lower` (so invalid UTF-8 is
// replaced). A missing extension is the empty text.
std::string file_extension(const std::filesystem::path& path);
// The same for a bare file name.
std::string name_extension(std::string_view file_name);
// The file name / parent folder as text (invalid UTF-8 replaced); empty when there is none
// ("..", "." and the root have no name).
std::string file_name_text(const std::filesystem::path& path);
std::string parent_text(const std::filesystem::path& path);

}  // namespace vantorel
