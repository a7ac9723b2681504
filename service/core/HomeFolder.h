// Prepares a fresh home folder for the service: the folder itself, a Config.INI with every key at
// its default, and config/Database.ini for the embedded SQLite database. Files that exist are never
// touched. Called by `vantrel --init-home` on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel {

// Returns false with `error` set when a folder or file cannot be written; `created` lists new files.
bool PrepareHome(const std::filesystem::path& home, std::vector<std::filesystem::path>& created,
                 std::string& error);

}  // namespace vantrel
