// The proxy choice for registry traffic, from the monitor's own proxy
// variables.
#pragma once

#include <string>
#include <string_view>

#include "common/env.h"
#include "common/errors.h"

namespace qv::utils {

// The proxy URL for a request to `url`, or "" for none. Reads on every call
// QV_HTTP_PROXY, QV_HTTPS_PROXY, NO_PROXY and REQUEST_METHOD (CGI mode) of
// the environment.
// An "https" URL uses QV_HTTPS_PROXY, anything else (and "https" without it)
// QV_HTTP_PROXY, which CGI mode refuses with ErrProxyInCGI(). Requests to
// localhost and loopback addresses, and to NO_PROXY's hosts, domains (".x" and
// "*.x": below x; "x": x and below), addresses and ranges (optionally with
// ":port") go direct; NO_PROXY "*" turns proxies off. A proxy value without an
// http, https or socks5 scheme is read as "http://" + value.
Result<std::string> ProxyFromQvEnvironment(const Environment& env, std::string_view url);

// The refusal to use QV_HTTP_PROXY when running as a CGI program, where a
// request header could have set it.
const Error& ErrProxyInCGI();

}  // namespace qv::utils
