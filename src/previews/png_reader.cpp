/*
 * Decodes a PNG held in memory into an RGB picture of a requested size through libpng. `run_read`
 * drives libpng and hands the rows to a `Sink`. `FittedSink` averages them into the target as they
 * arrive, or keeps the whole picture for `resize_box` when the PNG is interlaced or smaller than
 * the target on a side. A libpng error jumps back into `run_read`, which returns false with the
 * text left in `Reader`, so the result is taken only after it returned true.
 */
#include "previews/png_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "previews/image_thumbnail.h"

namespace vantorel::previews {

namespace {

// One object serves libpng both as error pointer and as read source, so it must outlive the read
// struct. `pos` stays at or below `bytes.size()`.
struct Reader {
    std::string_view bytes;
    size_t pos = 0;
    char message[256] = {};
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // Comparing with the bytes left, instead of adding `n` to `pos`, cannot wrap around. libpng
    // expects exactly `n` bytes, so a short read has to be an error.
    if (r->bytes.size() - r->pos < n) png_error(png, "the file ends inside the picture");
    std::memcpy(out, r->bytes.data() + r->pos, n);
    r->pos += n;
}

// libpng requires that this does not return. The text is copied first, cut to 255 characters,
// because the caller reads it after the read struct is gone.
void on_error(png_structp png, png_const_charp msg) {
    auto* r = static_cast<Reader*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", msg);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Where the decoded rows go: the caller sizes them once the header is read, and takes each
// row as it comes (row by row) or the whole picture at the end. The frame below holds no
// object with a destructor across libpng's jumps.
struct Sink {
    // Call order: `streaming` at most once; if it returns true, `row_buffer` and `take_row` for
    // each row from the top; otherwise `whole_rows` alone.
    virtual ~Sink() = default;
    virtual bool streaming(uint32_t width, uint32_t height) = 0;
    virtual png_bytep row_buffer() = 0;
    virtual void take_row(uint32_t y) = 0;
    virtual png_bytepp whole_rows(uint32_t width, uint32_t height) = 0;
};

bool run_read(png_structp png, png_infop info, Sink& sink) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, png_get_error_ptr(png), read_bytes);
    png_read_info(png, info);
    const uint32_t w = png_get_image_width(png, info);
    const uint32_t h = png_get_image_height(png, info);
    const int color = png_get_color_type(png, info);
    // Expanding turns palettes into RGB, small grey samples into 8 bits and transparency into an
    // alpha channel, which is then stripped. Together with the grey conversion each row ends up as
    // width * 3 bytes, the size the sink's buffers assume.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    // Applies the transformations requested above, so they and the interlace handling must be set
    // before it.
    png_read_update_info(png, info);
    // An interlaced picture returns to the same rows in several passes and cannot be averaged in
    // one sweep, so `streaming` is not even asked.
    if (passes == 1 && sink.streaming(w, h)) {
        for (uint32_t y = 0; y < h; ++y) {
            png_read_row(png, sink.row_buffer(), nullptr);
            sink.take_row(y);
        }
    } else {
        png_read_image(png, sink.whole_rows(w, h));
    }
    return true;
}

class FittedSink final : public Sink {
  public:
    FittedSink(uint32_t tw, uint32_t th) : tw_(tw), th_(th) {}

    bool streaming(uint32_t w, uint32_t h) override {
        w_ = w;
        h_ = h;
        if (w < tw_ || h < th_) return false;  // enlarging: the whole picture is small
        row_.resize(size_t{w} * 3);
        acc_.assign(size_t{tw_} * 3, 0);
        cols_.resize(tw_);
        // Splits the source columns into half-open ranges without gaps or overlap: width 10 into 3
        // gives [0,3), [3,6) and [6,10). None is empty, because w >= tw_ was checked above.
        for (uint32_t x = 0; x < tw_; ++x) {
            cols_[x] = {static_cast<uint32_t>(uint64_t{x} * w / tw_),
                        static_cast<uint32_t>(uint64_t{x + 1} * w / tw_)};
        }
        out_.width = tw_;
        out_.height = th_;
        out_.pixels.resize(size_t{tw_} * th_ * 3);
        return true;
    }
    png_bytep row_buffer() override { return row_.data(); }
    void take_row(uint32_t y) override {
        // Output row r covers source rows [r*h/th, (r+1)*h/th).
        while (current_ < th_ && y >= end_of(current_)) {
            // With 10 rows into 4, the ranges end at 2, 5, 7 and 10, so source row 2 first writes
            // out output row 0 and then starts row 1.
            flush();
            ++current_;
        }
        for (uint32_t x = 0; x < tw_; ++x) {
            uint32_t r = 0, g = 0, b = 0;
            for (uint32_t sx = cols_[x].first; sx < cols_[x].second; ++sx) {
                r += row_[sx * 3];
                g += row_[sx * 3 + 1];
                b += row_[sx * 3 + 2];
            }
            acc_[x * 3] += r;
            acc_[x * 3 + 1] += g;
            acc_[x * 3 + 2] += b;
        }
        ++rows_in_acc_;
        // No later row arrives to close the last output row, so it is written here.
        if (y + 1 == h_) flush();
    }
    png_bytepp whole_rows(uint32_t w, uint32_t h) override {
        whole_.width = w;
        whole_.height = h;
        whole_.pixels.resize(size_t{w} * h * 3);
        rows_.resize(h);
        // The pointers lead into `whole_.pixels`, which must not be resized while libpng fills it.
        for (uint32_t y = 0; y < h; ++y) rows_[y] = whole_.pixels.data() + size_t{y} * w * 3;
        streamed_ = false;
        return rows_.data();
    }

    // Moves the streamed picture out, so it can be called only once.
    ml::RgbImage result() {
        if (!streamed_) return resize_box(whole_, tw_, th_);
        return std::move(out_);
    }

  private:
    uint32_t end_of(uint32_t oy) const {
        return static_cast<uint32_t>(uint64_t{oy + 1} * h_ / th_);
    }
    void flush() {
        if (rows_in_acc_ == 0 || current_ >= th_) return;
        uint8_t* dst = out_.pixels.data() + size_t{current_} * tw_ * 3;
        for (uint32_t x = 0; x < tw_; ++x) {
            // `n` is the number of source pixels in the box, and adding half of it rounds to
            // nearest: a sum of 100 over 6 pixels gives 103 / 6 = 17.
            const uint32_t n = rows_in_acc_ * (cols_[x].second - cols_[x].first);
            for (int c = 0; c < 3; ++c)
                dst[x * 3 + c] = static_cast<uint8_t>((acc_[x * 3 + c] + n / 2) / n);
        }
        std::fill(acc_.begin(), acc_.end(), 0);
        rows_in_acc_ = 0;
    }

    uint32_t tw_, th_, w_ = 0, h_ = 0;
    std::vector<uint8_t> row_;
    std::vector<uint32_t> acc_;
    std::vector<std::pair<uint32_t, uint32_t>> cols_;
    uint32_t current_ = 0;
    uint32_t rows_in_acc_ = 0;
    ml::RgbImage out_;
    ml::RgbImage whole_;
    std::vector<png_bytep> rows_;
    bool streamed_ = true;
};

}  // namespace

Result<ml::RgbImage> decode_png_fitted(std::string_view bytes, uint32_t width, uint32_t height) {
    Reader reader{bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
    if (png == nullptr) return Error("cannot decode PNG image: out of memory");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Error("cannot decode PNG image: out of memory");
    }
    // Our own header check has already bounded the size; libpng's own limit stays as well.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    FittedSink sink(width, height);
    const bool ok = run_read(png, info, sink);
    // Runs before `ok` is looked at, so both outcomes release the libpng structs.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return make_error("cannot decode PNG image: {}", reader.message);
    return sink.result();
}

}  // namespace vantorel::previews
