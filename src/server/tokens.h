// The set of accepted access tokens. Only SHA-256 digests are kept, and a
// presented token is compared against every entry in constant time, so
// neither the tokens nor timing reveal anything. Digests also identify a
// token's sessions without keeping the token itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::server {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view s);
// Constant-time equality of two digests.
bool DigestEqual(const Digest& a, const Digest& b);

class TokenSet {
 public:
  void Add(std::string_view token);
  // The digest of `token` when it is accepted. Every entry is compared, so
  // the time taken does not depend on which one matched.
  std::optional<Digest> Check(std::string_view token) const;
  // Removes the token; false when it was not accepted.
  bool Revoke(std::string_view token);
  // True while the token with this digest is accepted.
  bool Contains(const Digest& d) const;
  bool Empty() const { return digests_.empty(); }
  std::size_t Size() const { return digests_.size(); }

 private:
  std::vector<Digest> digests_;
};

// The token of an "Authorization: Bearer <token>" value, or nothing. The
// scheme is case-insensitive; surrounding blanks are dropped.
std::optional<std::string_view> BearerToken(std::string_view authorization);

}  // namespace vt::server
