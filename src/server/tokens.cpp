/*
 * Keeps accepted tokens as SHA-256 digests and extracts the token from a bearer authorization
 * value. Add hashes a token and skips it when an equal digest is already held, so the list has no
 * duplicates and the single erase in Revoke removes a token completely. Check and Contains OR
 * together the comparison with every entry instead of returning at the first match. BearerToken
 * only slices the given view, so its result points into the caller's string.
 */
#include "server/tokens.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace vt::server {

Digest Sha256(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool DigestEqual(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

void TokenSet::Add(std::string_view token) {
  auto d = Sha256(token);
  for (auto& e : digests_) {
    if (DigestEqual(e, d)) return;
  }
  digests_.push_back(d);
}

std::optional<Digest> TokenSet::Check(std::string_view token) const {
  // An empty token is never accepted, whatever was added.
  if (token.empty()) return std::nullopt;
  auto d = Sha256(token);
  bool found = false;
  for (auto& e : digests_) found |= DigestEqual(e, d);
  if (!found) return std::nullopt;
  return d;
}

bool TokenSet::Contains(const Digest& d) const {
  bool found = false;
  for (auto& e : digests_) found |= DigestEqual(e, d);
  return found;
}

bool TokenSet::Revoke(std::string_view token) {
  auto d = Sha256(token);
  auto it = std::find_if(digests_.begin(), digests_.end(), [&](const Digest& e) { return DigestEqual(e, d); });
  if (it == digests_.end()) return false;
  digests_.erase(it);
  return true;
}

std::optional<std::string_view> BearerToken(std::string_view v) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  constexpr std::string_view kScheme = "bearer";
  // Example: "Bearer abc" has size 10 and a space at index 6, so it yields "abc"; "Bearer" alone
  // (size 6) or "Bearerx" is refused.
  if (v.size() <= kScheme.size() || (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t')) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != kScheme[i]) return std::nullopt;
  }
  auto t = trim(v.substr(kScheme.size()));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace vt::server
