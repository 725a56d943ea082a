/*
 * Turns a request path into a complete response: serve_asset settles the key, fetches the bytes
 * from the context's store and picks the type by file ending. Only .html keys go further, getting
 * the caller's nonce written into the body and a policy header from build_csp. No state is kept
 * between calls.
 */
#include "host/asset_server.h"

#include <glib.h>
#include <sys/random.h>

#include <array>
#include <stdexcept>

#include "common/glib_ptr.h"

namespace tarnwick::host {

namespace {

bool is_page(std::string_view key) { return key.ends_with(".html"); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself holds the searched
  // text is not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string mime_type_for(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

std::string fresh_nonce() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what has arrived until all 16 are filled; they encode to 24 characters.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source a nonce would be guessable; refuse to serve rather than weaken it.
      throw std::runtime_error("the system's random source is unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  GCharPtr text(g_base64_encode(bytes.data(), bytes.size()));
  return text.get();
}

std::string build_csp(const AppContext& context, std::string_view key, std::string_view nonce) {
  std::string script_src = "'self'";
  if (auto it = context.script_hashes.find(std::string(key)); it != context.script_hashes.end()) {
    for (const auto& hash : it->second) script_src += " " + hash;
  }
  std::string out;
  bool had_style = false;
  // With default-src 'self', style-src 'self' and nonce abc, this yields "default-src 'self';
  // style-src 'self' 'nonce-abc'", and script-src follows at the end.
  for (const auto& d : context.csp) {
    if (d.name == "script-src") continue;  // made here, from the page's own hashes
    std::string sources = d.sources;
    if (d.name == "style-src") {
      had_style = true;
      if (!nonce.empty()) sources += " 'nonce-" + std::string(nonce) + "'";
    }
    if (!out.empty()) out += "; ";
    out += d.name + " " + sources;
  }
  if (!had_style && !nonce.empty()) out += (out.empty() ? "" : "; ") + std::string("style-src 'nonce-") + std::string(nonce) + "'";
  out += (out.empty() ? "" : "; ") + std::string("script-src ") + script_src;
  return out;
}

AssetResponse serve_asset(const AppContext& context, std::string_view path, std::string_view nonce) {
  // With the start page index.html, both "" and "/" become "/index.html"; a bare "logo.png" gains
  // its slash on the next line.
  std::string key = path.empty() || path == "/" ? "/" + context.window.url : std::string(path);
  if (key.front() != '/') key.insert(key.begin(), '/');
  AssetResponse response;
  std::optional<std::string> body = context.assets ? context.assets->lookup(key) : std::nullopt;
  if (!body) {
    response.status = 404;
    response.mime = "text/plain";
    response.body = "Not found: " + key;
    return response;
  }
  response.mime = mime_type_for(key);
  response.body = std::move(*body);
  if (is_page(key)) {
    // Body and header must carry the same nonce, or the browser would refuse the page's style
    // element.
    replace_all(response.body, kStyleNoncePlaceholder, nonce);
    response.headers.emplace_back("Content-Security-Policy", build_csp(context, key, nonce));
  }
  return response;
}

}  // namespace tarnwick::host
