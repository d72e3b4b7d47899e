// Calls to Google over the project's HTTP client: the address rule (https unless loopback),
// form posts, bearer GETs, and the one text form of a Google error reply, which carries the
// status, Google's error code or reason and its description, and never anything of the request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"

namespace zoral::integrations::google {

using FormFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kGoogleTimeout{30000};

// "a=1&b=x%20y": every name and value percent-encoded.
std::string form_encode(const FormFields& fields);

// A POST of `fields` as application/x-www-form-urlencoded. Throws http::TransportError when no
// reply came, or when `url` is neither https nor a loopback address.
http::ClientResponse post_form(const std::string& url, const FormFields& fields,
                               std::chrono::milliseconds timeout = kGoogleTimeout);
// A GET of JSON without credentials; throws as post_form.
http::ClientResponse get_json(const std::string& url, std::chrono::milliseconds timeout = kGoogleTimeout);
// A GET with the access token as bearer credential; throws as post_form.
http::ClientResponse get_with_token(const std::string& url, const std::string& access_token,
                                    std::chrono::milliseconds timeout = kGoogleTimeout);
// Any method with the access token as bearer credential and, when `json_body` is not empty, that
// body as application/json; throws as post_form.
http::ClientResponse send_with_token(const std::string& method, const std::string& url,
                                     const std::string& access_token, std::string json_body = {},
                                     std::chrono::milliseconds timeout = kGoogleTimeout);

// What a non-2xx reply of Google says, for instance
// "Google replied 400 invalid_grant: Token has been expired or revoked." or
// "Google replied 403 rateLimitExceeded (rate limit exceeded): Rate Limit Exceeded".
// Replies that mean an expired token, a rate limit or missing permissions say so in plain words,
// so the sync-issue classifier reads them right whatever Google's own wording.
std::string google_reply_error(const http::ClientResponse& reply);

// The text of a call that got no reply: "Google request timed out" or "Could not reach Google: ...".
std::string transport_error_text(const http::TransportError& error);

}  // namespace zoral::integrations::google
