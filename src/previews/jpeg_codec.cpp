/*
 * Reads a JPEG's size, decodes it to RGB at a reduced scale and encodes RGB pixels, all in memory
 * through libjpeg. The public functions own the libjpeg state, the error record and the buffers,
 * and pass them to `run_decode` or `run_encode`, which make the sequence of libjpeg calls. A fatal
 * error jumps back into that inner function, which returns false, and the caller builds its error
 * from the message left in `ErrorManager`. Because of the jumps, whatever needs releasing stays in
 * the caller's frame.
 */
#include "previews/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <cstring>
#include <memory>

namespace vantorel::previews {

namespace {

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to
// the call that set `jump`, with the message kept.
struct ErrorManager {
    // Must stay the first member: `cinfo->err` points at it, and `on_error` casts that pointer
    // back to the whole `ErrorManager`.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    // Control reappears at the `setjmp` of `run_decode` or `run_encode` with the value 1, so that
    // function returns false.
    std::longjmp(err->jump, 1);
}

// Damage that libjpeg can recover from arrives here and not in `on_error`, so decoding goes on and
// such a picture still counts as decoded.
void on_message(j_common_ptr, int) {}  // warnings are not printed

// `jpeg_std_error` fills in every handler, so the two replacements have to be set after it.
void init_errors(ErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.message[0] = '\0';
}

struct DecodeOut {
    uint32_t width = 0;
    uint32_t height = 0;
    bool cmyk = false;
    bool inverted = false;  // Adobe's CMYK is stored inverted
};

// No object with a destructor lives in this frame across the jumps; the caller owns the
// decompressor and the pixel buffer. `pixels` is sized by `size_for`, called once the output
// size is known.
template <typename SizeFor>
bool run_decode(jpeg_decompress_struct& cinfo, ErrorManager& err, std::string_view bytes,
                uint32_t min_w, uint32_t min_h, bool header_only, DecodeOut& out,
                SizeFor&& size_for) {
    // Gives 0 when first called and 1 after `on_error`. It has to come before the first libjpeg
    // call, since a jump to an unset `jump` is undefined.
    if (setjmp(err.jump)) return false;
    jpeg_create_decompress(&cinfo);
    // The bytes are read in place, not copied, so the caller's view must outlive the decode. Empty
    // input is a fatal error here and ends in false.
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    out.width = cinfo.image_width;
    out.height = cinfo.image_height;
    if (header_only) return true;
    unsigned denom = 1;
    // Tries the strongest reduction first, rounding up as libjpeg does for its output size. For a
    // wanted 256 x 192, a 1000 x 750 picture gives 125 x 94 at 1/8 and 250 x 188 at 1/4, both too
    // small, so 1/2 with 500 x 375 is taken. If none covers the wanted size, `denom` stays 1.
    for (unsigned d : {8u, 4u, 2u}) {
        const uint64_t w = (uint64_t{cinfo.image_width} + d - 1) / d;
        const uint64_t h = (uint64_t{cinfo.image_height} + d - 1) / d;
        if (w >= min_w && h >= min_h) {
            denom = d;
            break;
        }
    }
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
    cinfo.dct_method = JDCT_ISLOW;
    // libjpeg has no conversion from CMYK or YCCK to RGB, so these come out as four components and
    // `decode_jpeg_reduced` does the rest.
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        cinfo.out_color_space = JCS_CMYK;
        out.cmyk = true;
        out.inverted = cinfo.saw_Adobe_marker;
    } else {
        cinfo.out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(&cinfo);
    // The reduced size is fixed only by `jpeg_start_decompress`; it replaces the full size taken
    // from the header.
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    unsigned char* pixels = size_for(size_t{cinfo.output_width} * cinfo.output_height *
                                     static_cast<size_t>(cinfo.output_components));
    const size_t stride = size_t{cinfo.output_width} * static_cast<size_t>(cinfo.output_components);
    // `jpeg_read_scanlines` advances `output_scanline` itself, which both ends the loop and places
    // the next row.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

// The zeroed `cinfo` lets the destructor run even when creation failed, as libjpeg skips an object
// without a memory manager. `cinfo.err` points into the object itself, so a copy would refer to
// the original's error record.
struct Decompressor {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    Decompressor() {
        init_errors(err);
        cinfo.err = &err.pub;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

}  // namespace

Result<ml::ImageSize> read_jpeg_size(std::string_view bytes) {
    Decompressor d;
    DecodeOut out;
    // With `header_only` set, `run_decode` returns before it asks for a buffer, so the callback
    // giving null is not reached.
    if (!run_decode(d.cinfo, d.err, bytes, 0, 0, true, out, [](size_t) { return nullptr; })) {
        return make_error("cannot read JPEG header: {}", d.err.message);
    }
    if (out.width == 0 || out.height == 0) return Error("image has no pixels");
    return ml::ImageSize{out.width, out.height};
}

Result<ml::RgbImage> decode_jpeg_reduced(std::string_view bytes, uint32_t min_width,
                                         uint32_t min_height) {
    Decompressor d;
    DecodeOut out;
    std::vector<uint8_t> raw;
    auto size_for = [&](size_t n) {
        raw.resize(n);
        return raw.data();
    };
    if (!run_decode(d.cinfo, d.err, bytes, min_width, min_height, false, out, size_for)) {
        return make_error("cannot decode JPEG image: {}", d.err.message);
    }
    ml::RgbImage img;
    img.width = out.width;
    img.height = out.height;
    if (!out.cmyk) {
        img.pixels = std::move(raw);
        return img;
    }
    const size_t n = size_t{out.width} * out.height;
    img.pixels.resize(n * 3);
    // In the inverted form 255 means no ink, so each colour is simply scaled by black. Stored c =
    // 200 and k = 128 give red 200 * 128 / 255 = 100; the plain form of the same pixel, c = 55 and
    // k = 127, is flipped to those values first.
    for (size_t i = 0; i < n; ++i) {
        unsigned c = raw[i * 4], m = raw[i * 4 + 1], y = raw[i * 4 + 2], k = raw[i * 4 + 3];
        if (!out.inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        img.pixels[i * 3] = static_cast<uint8_t>(c * k / 255);
        img.pixels[i * 3 + 1] = static_cast<uint8_t>(m * k / 255);
        img.pixels[i * 3 + 2] = static_cast<uint8_t>(y * k / 255);
    }
    return img;
}

namespace {

bool run_encode(jpeg_compress_struct& cinfo, ErrorManager& err, const ml::RgbImage& image,
                int quality, unsigned char** buffer, unsigned long* size) {
    if (setjmp(err.jump)) return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on `in_color_space`, so the input fields come first, and the quality
    // comes after because the defaults set one too.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = size_t{image.width} * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg takes rows as non-const pointers but does not write them.
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

Result<std::string> encode_jpeg(const ml::RgbImage& image, int quality) {
    // `run_encode` steps through the pixels by width * 3 without further checks, so the buffer
    // must match exactly: 2 x 2 needs 12 bytes.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != size_t{image.width} * image.height * 3) {
        return Error("no pixels to encode");
    }
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    init_errors(err);
    cinfo.err = &err.pub;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output with malloc, hence the release through `std::free`; `size`
    // holds the final length once `jpeg_finish_compress` has run.
    const bool ok = run_encode(cinfo, err, image, quality, &buffer, &size);
    jpeg_destroy_compress(&cinfo);
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
    if (!ok) return make_error("cannot encode JPEG: {}", err.message);
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

}  // namespace vantorel::previews
