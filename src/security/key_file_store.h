// The database key kept in a file of the private application-data folder: mode 0600 inside
// a 0700 folder, replaced atomically, read with a small size bound. Used where no Secret
// Service answers. One instance per caller.
#pragma once

#include <filesystem>

#include "core/file_system.h"
#include "security/secret_store.h"

namespace vantorel {

class KeyFileStore final : public SecretStore {
  public:
    // `fs` outlives the store.
    explicit KeyFileStore(std::filesystem::path path, const FileSystem& fs = FileSystem::real())
        : path_(std::move(path)), fs_(fs) {}

    std::string describe() const override { return "the key file " + path_.string(); }
    // A missing file is NotStored; any other read failure is Inaccessible.
    SecretLookup lookup() override;
    // Creates the folder 0700 when missing and writes the file 0600; a failed write keeps the
    // key stored before.
    Status store(std::string_view secret) override;

    const std::filesystem::path& path() const { return path_; }

  private:
    const std::filesystem::path path_;
    const FileSystem& fs_;
};

}  // namespace vantorel
