/*
 * Answers the requests that fetch a command's bytes (GET) or deliver an upload (POST), each named
 * by the ticket at the end of its path. is_bridge_path judges a path loosely, after decoding,
 * whereas serve_ticket_request wants the exact prefix, so an unusual spelling passes the first and
 * gets a 404 from the second. Answers leave through `respond`; an accepted upload takes it along.
 */
#include "platform/windows/webview/ticket_requests.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/app_identity.hpp"
#include "core/url/percent_encoding.hpp"
#include "platform/windows/webview/site_stream.hpp"

namespace vantor::windows_edition {
namespace {

constexpr std::string_view kBytesPrefix = "/.vantor/bytes/";
constexpr std::string_view kUploadPrefix = "/.vantor/upload/";

bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

TicketResponse refusal(int status) {
  return TicketResponse{
      status, {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}, nullptr};
}

// Method and origin are checked before take_bytes, so a refused request does not touch the ticket.
// A request without an Origin header passes; one that names another origin gets 403.
void serve_bytes(ByteTickets& tickets, const WindowLabel& label, const TicketRequest& request,
                 std::string_view ticket, const TicketRespond& respond) {
  if (request.method != "GET")
    return respond(refusal(405));
  if (request.origin && *request.origin != kAppOrigin)
    return respond(refusal(403));
  auto bytes = tickets.take_bytes(label, ticket);
  if (!bytes)
    return respond(refusal(404));
  // A ticket may be found and yet hold a null pointer: that is a 200 with length 0 and no stream,
  // not a 404.
  const std::uint64_t size = *bytes ? (*bytes)->size() : 0;
  TicketResponse response{200,
                          {{"Content-Type", "application/octet-stream"},
                           {"Content-Length", std::to_string(size)},
                           {"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"}},
                          size > 0 ? make_bytes_stream(std::move(*bytes)) : nullptr};
  respond(std::move(response));
}

// Unlike serve_bytes, a missing Origin is refused too, since an empty optional is unequal to the
// app's origin.
void serve_upload(ByteTickets& tickets, const WindowLabel& label, TicketRequest request,
                  std::string_view ticket, const TicketRespond& respond) {
  if (request.method != "POST")
    return respond(refusal(405));
  // Not only the ticket's secrecy: a POST always names its origin, and only the app's own
  // page may fill a document.
  if (request.origin != kAppOrigin)
    return respond(refusal(403));
  auto upload = tickets.take_upload(label, ticket);
  if (!upload)
    return respond(refusal(404));
  // A copy of `respond` travels with the content, so once the slot accepts, the answer is up to
  // the receiver and nothing is sent from here.
  const bool taken = upload->slot->deliver(
      UploadArrival{std::move(request.content), request.content_length, respond});
  if (!taken)
    respond(refusal(404));  // the call stopped waiting meanwhile
}

}  // namespace

bool is_bridge_path(std::string_view path) {
  // As the site server decodes a path: "%" with two hexadecimal digits is that byte, any
  // other "%" stays as it is.
  const std::string decoded = url_detail::percent_decode(path);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    std::string_view segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (segment.empty() || segment == ".")
      continue;
    // Windows ignores dots and spaces at the end of a file name, so "//./Name. /x" is judged by
    // "Name". The first segment that is neither empty nor "." decides.
    while (!segment.empty() && (segment.back() == '.' || segment.back() == ' '))
      segment.remove_suffix(1);
    return same_ascii_letters(segment, kBridgeFolder);
  }
  return false;
}

void serve_ticket_request(ByteTickets& tickets, const WindowLabel& label, TicketRequest request,
                          const TicketRespond& respond) {
  const std::string_view path = request.path;
  if (path.starts_with(kBytesPrefix)) {
    const std::string ticket(path.substr(kBytesPrefix.size()));
    if (is_ticket_text(ticket))
      return serve_bytes(tickets, label, request, ticket, respond);
  } else if (path.starts_with(kUploadPrefix)) {
    // Copied out because `path` views the request's own text, and the request is moved away in the
    // call below.
    const std::string ticket(path.substr(kUploadPrefix.size()));
    if (is_ticket_text(ticket))
      return serve_upload(tickets, label, std::move(request), ticket, respond);
  }
  // Also reached when the prefix fits but the rest is not a ticket text.
  respond(refusal(404));
}

}  // namespace vantor::windows_edition
