// libcurl behind ClientRequest/ClientResponse, and the address classes of the address filter.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "http/outbound_lane.hpp"

namespace zoral::http {
namespace {

// send may run on several threads at once, and call_once makes late comers wait until the first
// initialisation has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one call, shared by send and the libcurl callbacks through their user pointer. It lives
// on the stack of send, which blocks until the transfer ends.
struct Transfer {
  ClientResponse response;
  std::size_t limit = 0;
  bool too_large = false;
  // Points into the caller's request and stays null without a filter; open_checked_socket, which
  // dereferences it, is installed only when it is set.
  const AddressFilter* address_allowed = nullptr;
  std::string refused_address;  // the last address the filter refused
};

bool is_local_ipv4(std::uint32_t host_order) {
  return (host_order >> 24) == 127 || (host_order >> 16) == 0xA9FE || host_order == 0;
}

bool is_local_ipv6(const in6_addr& address) {
  const std::uint8_t* bytes = address.s6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LINKLOCAL(&address))
    return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  std::uint32_t mapped = 0;
  std::memcpy(&mapped, bytes + 12, sizeof mapped);
  return is_local_ipv4(ntohl(mapped));
}

// inet_ntop wants the bare address and not the socket address around it, hence the choice by
// family. The buffer has the IPv6 length, which holds either form.
std::string address_text(const sockaddr& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = address.sa_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
  if (!inet_ntop(address.sa_family, raw, text.data(), text.size())) return "an unreadable address";
  return text.data();
}

// Every connection libcurl opens, redirects included, passes here with its resolved address.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!(*transfer->address_allowed)(address->addr)) {
    // Kept for the error message, since libcurl reports a refused socket only as a failure to
    // connect. When a host has several addresses libcurl may go on to the next, so a refusal here
    // need not fail the call.
    transfer->refused_address = address_text(address->addr);
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Refuses a chunk before storing it, so the body never exceeds the limit: with a limit of 10 and 8
// bytes held, 2 more fit and 4 abort. When libcurl decompresses, the decoded bytes are what
// counts.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->response.body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

// libcurl calls this once for each complete header line. Status lines and the blank line that ends
// the headers have no colon and add nothing.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line starts the headers of the next response in a redirect chain.
  if (line.starts_with("HTTP/")) transfer->response.headers.clear();
  // Splits at the first colon only, so a value such as a Location address keeps its own.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// The flags in transfer are asked before the code, because libcurl reports an abort by on_body as
// a mere write error.
TransportError to_transport_error(CURLcode code, const Transfer& transfer, const char* detail) {
  using Kind = TransportError::Kind;
  // libcurl's own detail is preferred for naming the case at hand; the general text for the code
  // stands in when the buffer stayed empty.
  std::string message = detail[0] ? detail : curl_easy_strerror(code);
  if (transfer.too_large) return {Kind::kTooLarge, "Response larger than the allowed size"};
  // The code is tested too: after one address was refused, another may have been tried and have
  // timed out, and that is then a time-out.
  if (code == CURLE_COULDNT_CONNECT && !transfer.refused_address.empty())
    return {Kind::kRefusedAddress,
            "Refused to connect to " + transfer.refused_address + ": a loopback or link-local address"};
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Kind::kConnect, message};
    case CURLE_OPERATION_TIMEDOUT:
      return {Kind::kTimeout, message};
    // Also the outcome when a redirect leads to a scheme other than http or https.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Kind::kRefusedScheme, message};
    default:
      return {Kind::kOther, message};
  }
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderSlist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

bool is_local_address(const sockaddr& address) {
  if (address.sa_family == AF_INET)
    return is_local_ipv4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
  if (address.sa_family == AF_INET6) return is_local_ipv6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return false;
}

bool is_public_address(const sockaddr& address) { return !is_local_address(address); }

std::optional<std::string> ClientResponse::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::chrono::system_clock::time_point> ClientResponse::date() const {
  const auto text = header("Date");
  return text ? parse_http_date(*text) : std::nullopt;
}

// Digits alone are read as seconds, so "120" gives 120; other text is tried as a date. More than
// nine digits are capped before stoll, which would throw on a number too large for it.
std::optional<std::chrono::seconds> ClientResponse::retry_after(std::chrono::system_clock::time_point now) const {
  const auto text = header("Retry-After");
  if (!text) return std::nullopt;
  if (!text->empty() && text->find_first_not_of("0123456789") == std::string::npos) {
    if (text->size() > 9) return std::chrono::seconds(999'999'999);  // no overflow, and no one waits that long
    return std::chrono::seconds(std::stoll(*text));
  }
  const auto at = parse_http_date(*text);
  if (!at) return std::nullopt;
  // Rounds up so that the wait does not end before the given instant: 4.7 seconds left become 5.
  return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(*at - now));
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  // curl_getdate reads up to a terminating null, which a string_view need not have.
  const std::string terminated(text);
  const time_t seconds = curl_getdate(terminated.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

ClientResponse send(const ClientRequest& request) {
  // Taken before anything else, so a full lane throws before libcurl is touched. As the first
  // local it is destroyed last, after the handle.
  const OutboundLane::Place place;
  global_init_once();
  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw TransportError(TransportError::Kind::kOther, "Could not create an HTTP client handle");
  CURL* h = easy.get();
  Transfer transfer;
  transfer.limit = request.max_response_bytes;
  // Starts empty, which is how to_transport_error sees that libcurl wrote no detail.
  char error_text[CURL_ERROR_SIZE] = {0};

  HeaderSlist header_list(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // The append returns the head of the list, the same one after the first header. Ownership must
    // be released first, or reset would free the list just extended. libcurl copies the text, so
    // line may go out of scope.
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  // The body is in memory already: waiting for "100 Continue" (which libcurl asks for on large
  // bodies and many servers never send) would only hold each large request for up to a second.
  if (!request.body.empty()) header_list.reset(curl_slist_append(header_list.release(), "Expect:"));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Two separate checks: that the certificate comes from a trusted issuer, and that it was issued
  // for the host being called.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Covers the whole call, connecting and redirects included. The casts are needed because
  // curl_easy_setopt is variadic and reads a long here; 0 would mean no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (request.address_allowed) {
    transfer.address_allowed = &request.address_allowed;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  if (request.method == "HEAD") {
    // Tells libcurl to expect no body; with only the method name changed it would wait for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    // Setting the body turns the request into a POST, and the custom name puts the wanted method,
    // such as PUT, in its place. libcurl adds a form Content-Type unless the headers give one.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = curl_easy_perform(h);
  // Only a failed transfer throws; a reply such as 404 is returned to the caller with its status.
  if (code != CURLE_OK) throw to_transport_error(code, transfer, error_text);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The text belongs to the handle and is freed with it, so it is copied here.
  if (effective) transfer.response.effective_url = effective;
  // A member is not moved on return by itself; without the move the whole body would be copied.
  return std::move(transfer.response);
}

}  // namespace zoral::http
