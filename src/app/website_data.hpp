#pragma once

// The folders where the web views keep what sites store and their caches:
// inside the program's private data folder, so whatever a site leaves on disk
// (the page's local storage, caches, any stored cookies) shares its protection.

#include <filesystem>

#include "platform/shell.hpp"

namespace vantorel::app {

// <app_dir>/webkit/data and <app_dir>/webkit/cache, created when missing and
// each of the three levels set to 0700 (also when it already existed); what
// already lies below is narrowed to at most 0600 for files and 0700 for
// folders, as WebKit creates it from now on (the process's private file mask).
// When a level cannot be made a private folder the problem is logged and both
// folders are left empty, so the web views keep everything in memory.
platform::WebsiteDataFolders prepare_website_data_folders(const std::filesystem::path& app_dir);

}  // namespace vantorel::app
