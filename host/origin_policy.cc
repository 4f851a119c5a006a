/*
 * Decides from a handshake's Origin header whether a page may open the channel, and builds the
 * door's own origins to compare against. OriginAllowed accepts a missing origin, "null", localhost
 * origins on any port, and exact matches in either list.
 */
#include "host/origin_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace host {

namespace {

bool IsLocalhostOrigin(std::string_view origin) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) != scheme) continue;
    std::string_view host = origin.substr(scheme.size());
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && host.back() != ']') {
      const std::string_view port = host.substr(colon + 1);
      if (port.empty() || port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(c); })) {
        return false;
      }
      host = host.substr(0, colon);
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  }
  return false;
}

}  // namespace

bool OriginAllowed(std::optional<std::string_view> origin, const OriginPolicy& policy) {
  if (!origin) return true;
  if (*origin == "null" || IsLocalhostOrigin(*origin)) return true;
  const auto listed = [&](const std::vector<std::string>& origins) {
    return std::find(origins.begin(), origins.end(), *origin) != origins.end();
  };
  return listed(policy.own_origins) || listed(policy.allowed);
}

std::vector<std::string> OwnOrigins(const std::string& address, uint16_t port,
                                    const std::vector<std::string>& local_addresses) {
  const std::string port_text = ":" + std::to_string(port);
  if (address != "0.0.0.0") return {"http://" + address + port_text};
  std::vector<std::string> origins;
  for (const std::string& local : local_addresses) origins.push_back("http://" + local + port_text);
  return origins;
}

}  // namespace host
