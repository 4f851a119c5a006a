// Which web pages may open the page channel, judged by the Origin header of
// the WebSocket handshake. A browser always sends it, and a page cannot forge
// it, so it keeps pages of other sites (which a kiosk might show too) away
// from the module.
//
// Let in by default: "null" (a page opened from a file), http and https pages
// from localhost, 127.0.0.1 or [::1] on any port, and the program's own
// origins (the pages it serves itself). `allowed` adds exact origins
// ("http://10.0.0.5:8080"). A handshake without Origin comes from a local tool,
// not a browser, and is let in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct OriginPolicy {
  std::vector<std::string> own_origins;  // "http://127.0.0.1:47480"
  std::vector<std::string> allowed;      // --allow-origin
};

bool OriginAllowed(std::optional<std::string_view> origin, const OriginPolicy& policy);

// The origins of pages that a door at `address`:`port` serves itself. For the
// wildcard address 0.0.0.0, one per address in `local_addresses`.
std::vector<std::string> OwnOrigins(const std::string& address, uint16_t port,
                                    const std::vector<std::string>& local_addresses);

}  // namespace host
