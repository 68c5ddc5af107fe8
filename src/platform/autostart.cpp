/*
 * Turns start at login on or off by writing or removing one desktop entry in the user's autostart
 * folder. The one-argument call finds that folder and hands on to the three-argument one, which
 * settles the executable, checks its path, makes the folder and only then writes the text built by
 * autostart_entry. Nothing is held in memory between calls; the entry on disk is the only state.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/file_io.h"
#include "core/utf8.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// The characters that force an Exec argument into quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The kernel keeps /proc/self/exe pointing at the running binary, so the result depends neither on
// argv[0] nor on the working directory. The text in why is set only on failure.
std::optional<fs::path> running_executable(std::string& why) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        why = ec.message();
        return std::nullopt;
    }
    return exe;
}

}  // namespace

// Two passes, in the reverse of the order in which a reader undoes them: a$b becomes "a\$b" in the
// first and "a\\$b" in the second, and a single backslash ends up as four.
std::string quote_exec_argument(std::string_view argument) {
    // The quoting rule of the Exec key first...
    std::string quoted;
    // An empty argument needs the quotes too, or it would vanish from the line.
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    if (needs_quotes) quoted += '"';
    for (char c : argument) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        if (c == '%') quoted += '%';  // a literal percent sign is not a field code
        quoted += c;
    }
    if (needs_quotes) quoted += '"';
    // ...then the string escapes of every value, which a reader undoes before unquoting.
    std::string out;
    out.reserve(quoted.size());
    for (char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The option is appended after quoting, so it stays a second argument and does not become part of
// a quoted path.
std::string autostart_entry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vantorel\n"
           "Comment=Start Vantorel at login\n"
           "Exec=" +
           quote_exec_argument(utf8_lossy(executable.native())) +
           " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<fs::path> autostart_dir() {
    // A relative or empty value counts as unset, so the folder never depends on the working
    // directory.
    const char* xdg = ::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "autostart";
    const char* home = ::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / "autostart";
    return std::nullopt;
}

Status apply_launch_at_startup(bool on, const fs::path& dir,
                               const std::optional<fs::path>& executable) {
    const fs::path file = dir / kAutostartFileName;
    std::error_code ec;
    if (!on) {
        // symlink_status looks at the link itself, so a dangling link under the entry's name is
        // found and removed too.
        if (!fs::exists(fs::symlink_status(file, ec))) return {};
        // A false result with a clear ec means the file went away after the check above, which is
        // the wanted state.
        if (!fs::remove(file, ec) && ec)
            return make_error("remove autostart entry: {}", ec.message());
        return {};
    }
    fs::path exe;
    if (executable) {
        exe = *executable;
    } else {
        std::string why;
        auto found = running_executable(why);
        if (!found) return make_error("current_exe: {}", why);
        exe = *found;
    }
    // A desktop entry is UTF-8: a path that is not could only be written altered, and the
    // entry would then start nothing.
    if (!is_valid_utf8(exe.native()))
        return make_error("current_exe: the path {} is not valid UTF-8", utf8_lossy(exe.native()));
    fs::create_directories(dir, ec);
    if (ec) return make_error("create autostart dir: {}", ec.message());
    if (Status st = write_file_atomic(file, autostart_entry(exe), 0600); !st)
        return st.error().context("write autostart entry");
    return {};
}

Status apply_launch_at_startup(bool on) {
    auto dir = autostart_dir();
    if (!dir) return Error("resolve config dir");
    return apply_launch_at_startup(on, *dir, std::nullopt);
}

}  // namespace vantorel
