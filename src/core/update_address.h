#pragma once
// Where the updater may send a request: https anywhere, plain http only to
// this machine (127.0.0.0/8, ::1, localhost), which development and the
// tests use. The address is judged before any request is made, and again
// for every redirect, which never goes from https to http.

#include <string_view>

namespace ronavi::update_address {

// An http(s) URL with a host that the rule allows.
bool allowed(std::string_view url);
// A redirect from `from` to `to` (already resolved): `to` allowed, and not
// https -> http.
bool redirect_allowed(std::string_view from, std::string_view to);
// "localhost", a dotted 127.x.y.z, or "[::1]" (the host part of a URL).
bool is_loopback_host(std::string_view host);

}  // namespace ronavi::update_address
