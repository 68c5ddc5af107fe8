#include "platform/power_supply.h"

#include <string>
#include <string_view>
#include <system_error>

#include "core/file_io.h"

namespace vantorel {

namespace {

// Attribute files hold one short line; sysfs reports them as one page.
constexpr uint64_t kAttributeLimit = 4096;

// The attribute's first line without surrounding white space; empty when it cannot be read.
std::string attribute(const std::filesystem::path& supply, const char* name) {
    auto text = read_file_bounded(supply / name, kAttributeLimit);
    if (!text.ok()) return {};
    std::string_view v = *text;
    v = v.substr(0, v.find('\n'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return std::string(v);
}

}  // namespace

bool on_battery_power(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return false;
    bool discharging = false, external = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Entries are symbolic links into the device tree.
        const std::filesystem::path supply = it->path();
        const std::string type = attribute(supply, "type");
        if (type == "Battery") {
            if (attribute(supply, "scope") != "Device" &&
                attribute(supply, "status") == "Discharging")
                discharging = true;
        } else if (type == "Mains" || type == "USB") {
            if (attribute(supply, "online") == "1") external = true;
        }
    }
    return discharging && !external;
}

}  // namespace vantorel
