// Captures the process log for one test: installs a global logger writing into a private
// folder and reads its lines back. One capture at a time; owned by the test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

class LogCapture {
  public:
    LogCapture() {
        shutdown_global_logger();
        Logger::Options o;
        o.folder = dir_.path();
        auto filter = LogFilter::parse("app_lib=debug,warn");
        o.filter = filter.value();
        auto st = install_global_logger(std::make_unique<Logger>(o));
        EXPECT_TRUE(st.ok());
    }
    ~LogCapture() { shutdown_global_logger(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        if (global_logger() != nullptr) global_logger()->flush();
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            std::ifstream in(entry.path());
            for (std::string l; std::getline(in, l);) out.push_back(l);
        }
        return out;
    }
    // Lines containing `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    size_t count(const std::string& needle) const { return matching(needle).size(); }

  private:
    TempDir dir_;
};

}  // namespace vantorel::testing
