/*
 * Converts nanosecond UTC times to RFC 3339 text, dates and Unix milliseconds, and reads RFC 3339
 * text back. Formatting splits a time into its day and the time within it, then writes fixed-width
 * fields into a buffer. Parsing walks the text once with a position shared by small readers, which
 * move it only on success, then checks ranges and applies the offset.
 */
#include "core/time_format.h"

#include <fmt/format.h>

#include <cctype>

namespace vantorel {

using namespace std::chrono;

namespace {

// Writes `value` as exactly `width` decimal digits, zero-padded on the left.
char* put_digits(char* out, int64_t value, int width) {
    // Fills from the right, since value % 10 yields the lowest digit first: 7 at width 2 becomes
    // "07". The value must not be negative, and digits above the width are dropped.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

}  // namespace

Rfc3339Text::Rfc3339Text(TimePoint t) {
    // floor rather than a truncating cast keeps the time of day from going negative before 1970: 1
    // ns before the epoch gives 1969-12-31 and 23:59:59.999999999.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> tod{t - day};
    char* out = buf_;
    out = put_digits(out, static_cast<int>(ymd.year()), 4);
    *out++ = '-';
    out = put_digits(out, static_cast<unsigned>(ymd.month()), 2);
    *out++ = '-';
    out = put_digits(out, static_cast<unsigned>(ymd.day()), 2);
    *out++ = 'T';
    out = put_digits(out, tod.hours().count(), 2);
    *out++ = ':';
    out = put_digits(out, tod.minutes().count(), 2);
    *out++ = ':';
    out = put_digits(out, tod.seconds().count(), 2);
    const int64_t ns = tod.subseconds().count();
    if (ns != 0) {
        *out++ = '.';
        // 120,000,000 ns is written as .120, while 345,678,000 ns divides only by 1,000 and is
        // written as .345678.
        if (ns % 1000000 == 0) {
            out = put_digits(out, ns / 1000000, 3);
        } else if (ns % 1000 == 0) {
            out = put_digits(out, ns / 1000, 6);
        } else {
            out = put_digits(out, ns, 9);
        }
    }
    // '+' sorts before '.' and the digits, so 12+00:00 comes before 12.345+00:00, and that before
    // 12.345678+00:00. A 'Z' would sort after them and break the byte order.
    for (char c : std::string_view("+00:00")) *out++ = c;
    size_ = static_cast<size_t>(out - buf_);
}

std::string format_rfc3339(TimePoint t) {
    return std::string(Rfc3339Text(t).view());
}

std::string format_utc_date(TimePoint t) {
    year_month_day ymd{floor<days>(t)};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

int64_t unix_millis(TimePoint t) {
    // Truncates toward zero, so 1 ns before the epoch gives 0, not -1.
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

namespace {

bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

Result<TimePoint> parse_rfc3339(std::string_view s) {
    auto bad = [&] { return make_error("invalid RFC 3339 time \"{}\"", s); };
    size_t pos = 0;
    int y, mo, d, h, mi, sec;
    if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
        !expect(s, pos, '-') || !read_digits(s, pos, 2, d))
        return bad();
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return bad();
    ++pos;
    if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, sec))
        return bad();
    int64_t frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The first digit is worth 100,000,000 ns and each next one a tenth of that, so ".12"
        // gives 120,000,000. After nine digits scale is 0 and the rest are skipped.
        int64_t scale = 100000000;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            if (scale > 0) {
                frac_ns += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return bad();
    }
    int offset_minutes = 0;
    if (pos >= s.size()) return bad();
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om))
            return bad();
        if (oh > 23 || om > 59) return bad();
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    // ok() checks the day against the month and leap years, so 2025-02-29 is rejected.
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Leap seconds (60) are folded into the next second, as most parsers do.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
    TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
    // Local time is UTC plus the offset, so 10:00 at +02:00 becomes 08:00 UTC.
    return t - minutes{offset_minutes};
}

}  // namespace vantorel
