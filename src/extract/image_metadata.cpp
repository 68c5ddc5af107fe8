// Photo EXIF: camera, date taken, pixel size, GPS position and lens of JPEG and TIFF files.
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>
#include <libexif/exif-utils.h>

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "core/file_names.h"
#include "core/logging.h"
#include "core/shared_library.h"
#include "extract/input_file.h"
#include "extract/media_metadata.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract {

namespace {

// libexif is loaded on the first image rather than linked, so that a process start that reads
// no image does not map and relocate it.
constexpr const char* kExifLibraryName = "libexif.so.12";

// ExifApi is made from this list, so a libexif function has to be named here before it can be
// called through exif().
#define VANTOREL_EXIF_SYMBOLS(X) \
    X(exif_data_new)             \
    X(exif_data_unref)           \
    X(exif_data_unset_option)    \
    X(exif_data_load_data)       \
    X(exif_data_get_byte_order)  \
    X(exif_content_get_entry)    \
    X(exif_format_get_size)      \
    X(exif_get_short)            \
    X(exif_get_sshort)           \
    X(exif_get_long)             \
    X(exif_get_slong)            \
    X(exif_get_rational)         \
    X(exif_loader_new)           \
    X(exif_loader_unref)         \
    X(exif_loader_write_file)    \
    X(exif_loader_get_buf)

VANTOREL_LIBRARY_ON_FIRST_USE(ExifApi, exif_loaded, kExifLibraryName, VANTOREL_EXIF_SYMBOLS)

// Loaded once for the process; null (with the reason logged once) when it cannot be, and the
// images are then read without their EXIF fields.
const ExifApi* exif_api() {
    // The static keeps a failed load as well: after one failure later images get null at once,
    // with no second attempt.
    static const ExifApi* api = table_or_null(exif_loaded(), [](const Error& e) {
        VLOG_WARN("app_lib::extract", "image EXIF fields cannot be read: {}", e.message());
    });
    return api;
}

// The bound library, once exif_api() has returned it.
const ExifApi& exif() {
    // Dereferences without a null check. load_exif tests exif_api() before anything else, and the
    // deleters, parse_exif and Fields are reached only after that test.
    return *exif_api();
}

// unique_ptr skips its deleter for a null pointer, so an empty ExifPtr is harmless even when the
// library could not be loaded.
struct ExifDataDeleter {
    void operator()(ExifData* d) const { exif().exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDataDeleter>;

// TIFF files carry their EXIF as the file itself; the whole IFD structure must be in memory.
// Larger TIFF files are treated as having no readable EXIF.
constexpr size_t kMaxTiffBytes = 64u << 20;

struct ExifLoaderDeleter {
    void operator()(ExifLoader* l) const { exif().exif_loader_unref(l); }
};

// Parses EXIF bytes as stored, without adding the entries the standard calls mandatory (which
// would invent values such as a zero pixel size).
ExifPtr parse_exif(const unsigned char* bytes, size_t size) {
    // The null and zero cases are images in which the loader found no EXIF. The upper bound
    // protects the cast below: libexif takes an unsigned int length, and a larger size would be
    // cut silently.
    if (bytes == nullptr || size == 0 || size > UINT_MAX) return nullptr;
    ExifPtr d(exif().exif_data_new());
    if (!d) return nullptr;
    // Must come before the load, because libexif adds the mandatory entries at the end of loading
    // when this option is still set.
    exif().exif_data_unset_option(d.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif().exif_data_load_data(d.get(), bytes, static_cast<unsigned>(size));
    return d;
}

// Picks the way to the EXIF bytes by the file's first four bytes: TIFF is read whole, anything
// else goes through libexif's loader. A missing library, a file under four bytes, an oversized
// TIFF or a failed read gives null, which the caller treats as "no EXIF" and not as an error.
ExifPtr load_exif(const std::filesystem::path& path, InputFile& file) {
    if (exif_api() == nullptr) return nullptr;
    char head[4] = {};
    auto got = file.read(head, sizeof head);
    if (!got.ok() || *got < 4) return nullptr;
    // "II" marks little-endian and "MM" big-endian TIFF, so the 42 that follows has its bytes
    // swapped between the two. memcmp is needed because the signatures contain NUL bytes.
    const bool tiff = std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0;
    if (!tiff) {
        // The loader reads the file in small blocks up to the end of the EXIF segment.
        std::unique_ptr<ExifLoader, ExifLoaderDeleter> loader(exif().exif_loader_new());
        if (!loader) return nullptr;
        exif().exif_loader_write_file(loader.get(), path.c_str());
        // These starting values matter: when the loader finds no EXIF, they reach parse_exif as
        // null and zero and give a null result.
        const unsigned char* buf = nullptr;
        unsigned int size = 0;
        exif().exif_loader_get_buf(loader.get(), &buf, &size);
        // `buf` belongs to the loader, which is freed on return. That is fine because libexif
        // copies entry values while parsing.
        return parse_exif(buf, size);
    }
    // Tested before reading, so an oversized TIFF costs no memory.
    if (file.size() > kMaxTiffBytes) return nullptr;
    auto bytes = read_file_limited(path, kMaxTiffBytes);
    if (!bytes.ok()) return nullptr;
    // libexif reads TIFF structures behind an "Exif" header, as found in a JPEG APP1 segment.
    const std::string data = std::string("Exif\0\0", 6) + *bytes;
    // The explicit length 6 above keeps the header's two NULs, which would otherwise end the
    // literal early.
    return parse_exif(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Formats single EXIF entries as text. It borrows the ExifData, and the entries from get() point
// into it, so the owning ExifPtr must outlive both. The byte order is kept because multi-byte
// values stay in the file's own order until they are formatted. Apart from position()'s `ref`, the
// entry arguments must not be null.
class Fields {
  public:
    explicit Fields(ExifData* data) : data_(data), order_(exif().exif_data_get_byte_order(data)) {}

    // Null means that the directory or the tag is absent. `tag` is a plain number so that callers
    // can also pass tags by value.
    ExifEntry* get(ExifIfd ifd, unsigned tag) const {
        return data_->ifd[ifd]
                   ? exif().exif_content_get_entry(data_->ifd[ifd], static_cast<ExifTag>(tag))
                   : nullptr;
    }

    // Values as display text, or empty when the entry has another type.
    std::string ascii(const ExifEntry* e) const {
        // An ASCII entry may hold several NUL-terminated strings. "A\0B\0" splits into "A", "B"
        // and an empty tail. The format is not tested here; text() and date_time() do that first.
        std::vector<std::string_view> parts;
        std::string_view all(reinterpret_cast<const char*>(e->data), e->size);
        size_t start = 0;
        for (;;) {
            const size_t nul = all.find('\0', start);
            if (nul == std::string_view::npos) {
                parts.push_back(all.substr(start));
                break;
            }
            parts.push_back(all.substr(start, nul - start));
            start = nul + 1;
        }
        // Drops just the empty piece after the final terminator, giving `"A", "B"`. A value that
        // is empty or a single NUL still yields one empty pair of quotes.
        if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) out += ", ";
            out.push_back('"');
            // The unsigned type makes bytes from 0x80 up compare as above 0x7E, so they are
            // escaped: the UTF-8 bytes of "é" come out as \xc3\xa9 and the result is pure ASCII.
            for (unsigned char c : parts[i]) {
                if (c == '"' || c == '\\') {
                    out.push_back('\\');
                    out.push_back(static_cast<char>(c));
                } else if (c < 0x20 || c > 0x7E) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            out.push_back('"');
        }
        return out;
    }

    std::optional<std::string> integers(const ExifEntry* e) const {
        const size_t size = exif().exif_format_get_size(e->format);
        // Keeps the reads below inside the entry's data: two SHORT components need at least 4
        // bytes. Size 0 means a format libexif does not know.
        if (size == 0 || e->size < e->components * size) return std::nullopt;
        std::string out;
        for (unsigned long i = 0; i < e->components; ++i) {
            if (i) out += ", ";
            const unsigned char* p = e->data + i * size;
            switch (e->format) {
                case EXIF_FORMAT_BYTE:
                    out += std::to_string(p[0]);
                    break;
                case EXIF_FORMAT_SHORT:
                    out += std::to_string(exif().exif_get_short(p, order_));
                    break;
                case EXIF_FORMAT_SSHORT:
                    out += std::to_string(exif().exif_get_sshort(p, order_));
                    break;
                case EXIF_FORMAT_LONG:
                    out += std::to_string(exif().exif_get_long(p, order_));
                    break;
                case EXIF_FORMAT_SLONG:
                    out += std::to_string(exif().exif_get_slong(p, order_));
                    break;
                default:
                    // Rationals, text and other formats have no integer form; text() turns this
                    // into an empty string.
                    return std::nullopt;
            }
        }
        return out;
    }

    // "35 deg 39 min 40.5 sec", signed for the southern and western hemispheres.
    std::optional<std::string> position(const ExifEntry* e, const ExifEntry* ref,
                                        char negative) const {
        // A rational is two 32-bit numbers, hence 8 bytes per component.
        if (e->format != EXIF_FORMAT_RATIONAL || e->size < e->components * 8) return std::nullopt;
        std::vector<ExifRational> r;
        for (unsigned long i = 0; i < e->components; ++i) {
            r.push_back(exif().exif_get_rational(e->data + 8 * i, order_));
        }
        std::string sign;
        // Adding 32 gives the lower-case ASCII letter, so 's' counts like 'S'. Without a usable
        // reference the position stays unsigned.
        if (ref && ref->format == EXIF_FORMAT_ASCII && ref->size > 0 &&
            (ref->data[0] == negative || ref->data[0] == negative + 32)) {
            sign = "-";
        }
        // Degrees, minutes and seconds: 35/1, 39/1, 405/10 with reference 'S' gives "-35 deg 39
        // min 40.5 sec". Components after the third are ignored; with fewer than three the raw
        // fractions are listed instead.
        if (r.size() >= 3) {
            auto value = [](ExifRational q) {
                return fmt::format("{}", static_cast<double>(q.numerator) / q.denominator);
            };
            return sign + value(r[0]) + " deg " + value(r[1]) + " min " + value(r[2]) + " sec";
        }
        std::string out;
        for (size_t i = 0; i < r.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("{}/{}", r[i].numerator, r[i].denominator);
        }
        return sign + out;
    }

    // Rewrites "2023:07:04 10:20:30" as "2023-07-04 10:20:30", without quotes. Text that does not
    // fit this pattern is returned as ascii() shows it, quoted and unchanged in its digits.
    std::string date_time(const ExifEntry* e) const {
        if (e->format != EXIF_FORMAT_ASCII) return integers(e).value_or("");
        std::string_view s(reinterpret_cast<const char*>(e->data), e->size);
        if (const size_t nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
        // Also true for an empty string, so a blank or empty date becomes "unknown".
        if (s.find_first_not_of(' ') == std::string_view::npos) return "unknown";
        auto digits = [&](size_t at, size_t n, int lo, int hi) {
            int v = 0;
            for (size_t i = at; i < at + n; ++i) {
                if (s[i] < '0' || s[i] > '9') return false;
                v = v * 10 + (s[i] - '0');
            }
            return v >= lo && v <= hi;
        };
        // The length test has to stay first, since the indexing and digits() rely on 19
        // characters. Ranges are checked per field, not per month, so 31 February passes; second
        // 60 allows a leap second. "0000:00:00 00:00:00" fails on its month.
        const bool valid = s.size() == 19 && s[4] == ':' && s[7] == ':' && s[10] == ' ' &&
                           s[13] == ':' && s[16] == ':' && digits(0, 4, 0, 9999) &&
                           digits(5, 2, 1, 12) && digits(8, 2, 1, 31) && digits(11, 2, 0, 23) &&
                           digits(14, 2, 0, 59) && digits(17, 2, 0, 60);
        if (!valid) return ascii(e);
        std::string out(s);
        out[4] = '-';
        out[7] = '-';
        return out;
    }

    // A value in a format neither branch can show becomes an empty string, so its field is still
    // written, but empty.
    std::string text(const ExifEntry* e) const {
        if (e->format == EXIF_FORMAT_ASCII) return ascii(e);
        return integers(e).value_or("");
    }

  private:
    ExifData* data_;
    ExifByteOrder order_;
};

}  // namespace

// Fails only when the file cannot be opened or the extraction is cancelled. Without readable EXIF
// the result is still valid: the "Image:" line and the type. Cancellation is checked once, before
// parsing.
Result<ExtractedContent> extract_exif(const std::filesystem::path& path,
                                      const ExtractOptions& options) {
    VANTOREL_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
    VANTOREL_TRY(options.check());
    std::vector<std::string> lines{"Image: " + file_name_text(path)};
    Json m = Json::object();
    m["type"] = "image";

    ExifPtr data = load_exif(path, file);
    if (data) {
        const Fields f(data.get());
        if (auto* e = f.get(EXIF_IFD_0, EXIF_TAG_MODEL)) {
            m["camera"] = f.text(e);
            lines.push_back("Camera: " + f.text(e));
        }
        if (auto* e = f.get(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL)) {
            m["date_taken"] = f.date_time(e);
            lines.push_back("Date: " + f.date_time(e));
        }
        auto* px = f.get(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION);
        auto* py = f.get(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION);
        // Both sides are required, as one alone gives no size. 4000 and 3000 become "4000x3000" in
        // the text and two strings in the metadata.
        if (px && py) {
            const std::string x = f.text(px), y = f.text(py);
            m["dimensions"] = Json{{"height", y}, {"width", x}};
            lines.push_back("Dimensions: " + x + "x" + y);
        }
        auto* lat = f.get(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE);
        auto* lon = f.get(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE);
        if (lat && lon) {
            auto la = f.position(lat, f.get(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF), 'S');
            auto lo = f.position(lon, f.get(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF), 'W');
            // One unreadable coordinate drops the whole position, so half a location is never
            // reported.
            if (la && lo) {
                m["gps"] = Json{{"lat", *la}, {"lon", *lo}};
                lines.push_back("GPS: " + *la + ", " + *lo);
            }
        }
        // Goes into the metadata only; the text gets no line for it.
        if (auto* e = f.get(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS)) m["iso"] = f.text(e);
        if (auto* e = f.get(EXIF_IFD_EXIF, 0xA434)) {
            m["lens"] = f.text(e);
            lines.push_back("Lens: " + f.text(e));
        }
    }

    ExtractedContent c;
    c.text = join_strings(lines, "\n");
    c.metadata = std::move(m);
    return c;
}

}  // namespace vantorel::extract
