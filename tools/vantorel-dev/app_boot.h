// `vantorel-dev app boot`: the setup step headless over a data folder (cmd_app_boot.cpp).
#pragma once

#include <string>
#include <vector>

namespace vantorel::dev {

// The arguments after "app boot"; returns the exit code.
int run_app_boot(std::vector<std::string> args);

}  // namespace vantorel::dev
