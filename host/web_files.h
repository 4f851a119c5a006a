// Which file of the web folder an HTTP request names, and how to label it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

// The path of the file that `target` ("/player.html?x=1") names under `root`;
// "/" names `home_page`. Nothing for a target that could leave the folder or
// uses characters other than letters, digits, '.', '-', '_' and '/'.
std::optional<std::string> WebFilePath(const std::string& root, const std::string& home_page,
                                       std::string_view target);

// The Content-Type for a file name, by its extension.
std::string ContentTypeFor(std::string_view path);

}  // namespace host
