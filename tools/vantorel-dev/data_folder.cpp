/*
 * Decides from the intended use whether a data folder may be created or must already hold an
 * index, and hands that decision to the call that opens the database or the whole application
 * state.
 */
#include "tools/vantorel-dev/data_folder.h"

#include <filesystem>

#include "security/encryption_key.h"

namespace vantorel::dev {

namespace fs = std::filesystem;

Result<MissingDataFolder> data_folder_rule(const std::string& data_dir, DataFolderUse use) {
    if (use == DataFolderUse::Create) return MissingDataFolder::Create;
    std::error_code ec;
    const fs::file_status status = fs::status(data_dir, ec);
    // A path that does not exist passes this test and gets the "no index" message below; this one
    // is for a regular file or the like.
    if (fs::exists(status) && !fs::is_directory(status))
        return make_error("{} is not a folder", data_dir);
    // The database file is the index: the key and vector files are only ever made beside it.
    if (!fs::is_directory(status) || !fs::exists(fs::path(data_dir) / kDatabaseFileName, ec))
        return make_error(
            "no index in {0}: make one with `vantorel-dev index --data-dir {0} FOLDER`", data_dir);
    return MissingDataFolder::Refuse;
}

Result<Database> open_in(const std::string& data_dir, DataFolderUse use) {
    VANTOREL_ASSIGN_OR_RETURN(MissingDataFolder missing, data_folder_rule(data_dir, use));
    return open_data_folder_database(data_dir, missing);
}

Result<std::unique_ptr<HeadlessApp>> open_headless(const std::string& data_dir, DataFolderUse use,
                                                   HeadlessOptions options) {
    // Written into the options before they are moved on; a refusal returns here with nothing
    // opened.
    VANTOREL_ASSIGN_OR_RETURN(options.missing, data_folder_rule(data_dir, use));
    return HeadlessApp::open(data_dir, std::move(options));
}

}  // namespace vantorel::dev
