#include "extract/pdf_document.h"

#include <poppler/cpp/poppler-global.h>

#include <mutex>

#include "core/file_io.h"
#include "core/logging.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

void poppler_message(const std::string& message, void*) {
    VLOG_DEBUG("app_lib::extract", "[extract] poppler: {}", log_escape(message));
}

}  // namespace

std::unique_ptr<poppler::document> load_pdf(const std::filesystem::path& path) {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(poppler_message, nullptr); });
    // Poppler opens by name: it is handed the checked descriptor's name, so that what it
    // opens is the regular file that was checked (a FIFO would block it for ever).
    auto file = open_regular_file(path);
    if (!file.ok()) return nullptr;
    return std::unique_ptr<poppler::document>(
        poppler::document::load_from_file(descriptor_path(file->fd.get())));
}

std::string to_utf8(const poppler::ustring& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (unsigned short unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return utf16le_lossy(bytes);
}

}  // namespace vantorel::extract
