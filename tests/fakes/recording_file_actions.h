// A desktop without side effects for the command tests: every call is recorded in order as
// "open PATH", "show PATH", "trash PATH" or "preview PATH HANDLE", and answers with the error
// a test set for that path (any operation), or success. `trash` really moves the file into
// `trash_dir` when one is set, so the tests see it leave its folder. Any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_actions.h"

namespace vantorel::testing {

class RecordingFileActions final : public FileActions {
  public:
    std::filesystem::path trash_dir;

    void fail(const std::filesystem::path& path, std::string message) {
        std::lock_guard lock(mutex_);
        failures_[path.string()] = std::move(message);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    Status open(const std::filesystem::path& path) override { return record("open", path); }
    Status show_item(const std::filesystem::path& path) override { return record("show", path); }
    Status trash(const std::filesystem::path& path) override {
        VANTOREL_TRY(record("trash", path));
        if (trash_dir.empty()) return {};
        std::error_code ec;
        std::filesystem::create_directories(trash_dir, ec);
        std::filesystem::rename(path, trash_dir / path.filename(), ec);
        if (ec) return Error(ec.message());
        return {};
    }
    Status preview(const std::filesystem::path& path, const std::string& handle) override {
        return record("preview", path, " " + handle);
    }

  private:
    Status record(const char* op, const std::filesystem::path& path,
                  const std::string& extra = "") {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(op) + " " + path.string() + extra);
        auto it = failures_.find(path.string());
        if (it != failures_.end()) return Error(it->second);
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;               // guarded by mutex_
    std::map<std::string, std::string> failures_;  // guarded by mutex_
};

}  // namespace vantorel::testing
