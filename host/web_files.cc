/*
 * Maps an HTTP request target to a file under the web root and picks a Content-Type from the file
 * name's extension; the HTTP side calls WebFilePath first, then ContentTypeFor on the path it
 * returns.
 */
#include "host/web_files.h"

#include <algorithm>
#include <cctype>

namespace host {

std::optional<std::string> WebFilePath(const std::string& root, const std::string& home_page,
                                       std::string_view target) {
  // Query and fragment are cut first, so "/a.js?v=2" is checked and served as "/a.js".
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (target == "/") return root + "/" + home_page;
  // Only the listed characters pass, so a percent-escape such as "%2e" is refused outright rather
  // than decoded.
  const bool plain = std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == '/';
  });
  // No segment may start with a dot: that rules out ".." and hidden files.
  if (!plain || target.find("/.") != std::string_view::npos) return std::nullopt;
  return root + std::string(target);
}

std::string ContentTypeFor(std::string_view path) {
  const auto ends_with = [&](std::string_view tail) {
    return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
  };
  // Suffix tests are case-sensitive: "PAGE.HTML" falls through to application/octet-stream.
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace host
