#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/web_view_host.hpp"
#include "platform/windows/webview/byte_tickets.hpp"

namespace vantor::windows_edition {

// Where the bridge's own addresses begin. Nothing under it is ever served from the site.
inline constexpr std::string_view kBridgeFolder = ".vantor";

// A request for one of the bridge's own addresses, as the site scheme received it from the
// web view of window `label`.
struct TicketRequest {
  std::string method;
  std::string path;                   // the URI's path as sent, without query or fragment
  std::optional<std::string> origin;  // the Origin header, when sent
  std::optional<std::uint64_t> content_length;
  ComPtr<IStream> content;  // the request's body, when it has one
};

// Whether a request path names the bridge's folder, however it is spelt: the site server
// would take "/%2Evantor/x", "//./.vantor/x" or "/.VANTOR./x" to that folder of the site
// too (percent-decoded, empty and "." segments skipped; the file system ignores letter case
// and trailing dots and spaces), so all of them stay away from it.
bool is_bridge_path(std::string_view path);

// Answers a request under the bridge's folder; UI thread.
//   GET  /.vantor/bytes/<ticket>   the answer's bytes, once: 200 with the bytes
//   POST /.vantor/upload/<ticket>  a raw body: handed to the call that waits for it, which
//                                  answers 204 once the bytes are in the file (400 when their
//                                  count is wrong)
// Refusals: 404 for any other path, an unknown, used or void ticket, or another window's;
// 405 for another method; 403 for a request from another origin (an upload must name the
// app origin; a fetch of bytes may leave the Origin out, as same-origin GETs do). A refused
// request leaves its ticket as it was.
void serve_ticket_request(ByteTickets& tickets, const WindowLabel& label, TicketRequest request,
                          const TicketRespond& respond);

}  // namespace vantor::windows_edition
