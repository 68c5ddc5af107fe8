#include "extract/email.h"

#include "extract/input_file.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

// A message longer than this is read only this far: its text is cut to the extraction cap
// anyway, and joining CRLF lines can at most halve the body.
constexpr size_t kMaxEmailBytes = 2 * MAX_EXTRACTED_TEXT_BYTES + (1 << 16);

Result<std::string> read_prefix(const std::filesystem::path& path, size_t max_bytes) {
    VANTOREL_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
    std::string data;
    data.resize(static_cast<size_t>(std::min<uint64_t>(file.size(), max_bytes)));
    size_t used = 0;
    while (used < max_bytes) {
        if (used == data.size()) data.resize(std::min(max_bytes, std::max<size_t>(4096, used * 2)));
        VANTOREL_ASSIGN_OR_RETURN(size_t got, file.read(data.data() + used, data.size() - used));
        if (got == 0) break;
        used += got;
    }
    data.resize(used);
    return data;
}

}  // namespace

Result<ExtractedContent> extract_eml(const std::filesystem::path& path,
                                     const ExtractOptions& options) {
    VANTOREL_ASSIGN_OR_RETURN(std::string raw, read_prefix(path, kMaxEmailBytes));
    VANTOREL_TRY(options.check());
    // Mail in a legacy code page or with a stray invalid byte is still mail: decode leniently.
    const std::string text = decode_owned_text(std::move(raw));

    const std::vector<std::string_view> lines = split_lines(text);
    std::string subject, from, to, date;
    size_t i = 0;
    for (; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) break;
        struct Field {
            std::string_view prefix;
            std::string* value;
        };
        for (const Field& f : {Field{"Subject: ", &subject}, Field{"From: ", &from},
                               Field{"To: ", &to}, Field{"Date: ", &date}}) {
            if (line.substr(0, f.prefix.size()) == f.prefix) {
                *f.value = std::string(line.substr(f.prefix.size()));
                break;
            }
        }
    }
    std::string body;
    for (size_t k = i + 1; k < lines.size(); ++k) {
        if (k > i + 1) body.push_back('\n');
        body.append(lines[k]);
    }

    ExtractedContent c;
    c.text = "Subject: " + subject + "\nFrom: " + from + "\nTo: " + to + "\nDate: " + date +
             "\n\n" + body;
    Json m = Json::object();
    m["date"] = date;
    m["from"] = from;
    m["subject"] = subject;
    m["to"] = to;
    m["type"] = "email";
    c.metadata = std::move(m);
    return c;
}

}  // namespace vantorel::extract
