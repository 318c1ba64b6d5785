#include "sshsig/public_key.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/text.h"
#include "sshsig/wire.h"

namespace kiv::sshsig {

namespace {

// The fields that follow the type name in a key's wire encoding.
enum class Fields {
  kEd25519,    // string key (32 bytes)
  kRsa,        // mpint e, mpint n
  kDsa,        // mpint p, q, g, y
  kEcdsa,      // string curve, string point
  kSkEd25519,  // string key (32 bytes), string application
  kSkEcdsa,    // string curve, string point, string application
};

struct KeyType {
  std::string_view name;
  Fields fields;
  bool cert = false;
  std::string_view curve = {};
  std::size_t point_size = 0;  // uncompressed point: 0x04, X, Y
};

constexpr std::array kKeyTypes = {
    KeyType{"ssh-ed25519", Fields::kEd25519},
    KeyType{"ssh-rsa", Fields::kRsa},
    KeyType{"ssh-dss", Fields::kDsa},
    KeyType{"ecdsa-sha2-nistp256", Fields::kEcdsa, false, "nistp256", 65},
    KeyType{"ecdsa-sha2-nistp384", Fields::kEcdsa, false, "nistp384", 97},
    KeyType{"ecdsa-sha2-nistp521", Fields::kEcdsa, false, "nistp521", 133},
    KeyType{"sk-ssh-ed25519@openssh.com", Fields::kSkEd25519},
    KeyType{"sk-ecdsa-sha2-nistp256@openssh.com", Fields::kSkEcdsa, false, "nistp256", 65},
    KeyType{"ssh-ed25519-cert-v01@openssh.com", Fields::kEd25519, true},
    KeyType{"ssh-rsa-cert-v01@openssh.com", Fields::kRsa, true},
    KeyType{"ssh-dss-cert-v01@openssh.com", Fields::kDsa, true},
    KeyType{"ecdsa-sha2-nistp256-cert-v01@openssh.com", Fields::kEcdsa, true, "nistp256", 65},
    KeyType{"ecdsa-sha2-nistp384-cert-v01@openssh.com", Fields::kEcdsa, true, "nistp384", 97},
    KeyType{"ecdsa-sha2-nistp521-cert-v01@openssh.com", Fields::kEcdsa, true, "nistp521", 133},
    KeyType{"sk-ssh-ed25519-cert-v01@openssh.com", Fields::kSkEd25519, true},
    KeyType{"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", Fields::kSkEcdsa, true, "nistp256", 65},
};

const KeyType* FindKeyType(std::string_view name) {
  for (const KeyType& t : kKeyTypes)
    if (t.name == name) return &t;
  return nullptr;
}

// A positive mpint (RFC 4251) in its one allowed form: not empty, sign bit
// clear, no needless leading zero byte.
bool PositiveMpint(std::span<const std::uint8_t> b) {
  if (b.empty() || (b[0] & 0x80) != 0) return false;
  return !(b[0] == 0 && (b.size() == 1 || (b[1] & 0x80) == 0));
}

bool EcPoint(WireReader& r, const KeyType& t) {
  bool curve_ok = Equals(r.String(), t.curve);
  std::span<const std::uint8_t> point = r.String();
  return curve_ok && point.size() == t.point_size && point[0] == 0x04;
}

// Reads the fields of a key of type t (after its type name, and after the
// nonce of a certificate).
bool KeyFields(WireReader& r, const KeyType& t) {
  switch (t.fields) {
    case Fields::kEd25519:
      return r.String().size() == 32;
    case Fields::kRsa: {
      bool e = PositiveMpint(r.String());
      return PositiveMpint(r.String()) && e;
    }
    case Fields::kDsa: {
      bool ok = true;
      for (int i = 0; i < 4; ++i) ok = PositiveMpint(r.String()) && ok;
      return ok;
    }
    case Fields::kEcdsa:
      return EcPoint(r, t);
    case Fields::kSkEd25519: {
      bool key = r.String().size() == 32;
      r.String();  // application, such as "ssh:"
      return key;
    }
    case Fields::kSkEcdsa: {
      bool point = EcPoint(r, t);
      r.String();
      return point;
    }
  }
  return false;
}

// A certificate (OpenSSH's certificate format): nonce, the key's fields,
// serial, type, key id, principals, validity, options, extensions, reserved,
// the signing key and the signature.
bool CertFields(WireReader& r, const KeyType& t) {
  r.String();  // nonce
  bool key = KeyFields(r, t);
  r.Uint64();  // serial
  r.Uint32();  // certificate type
  r.String();  // key id
  r.String();  // valid principals
  r.Uint64();  // valid after
  r.Uint64();  // valid before
  r.String();  // critical options
  r.String();  // extensions
  r.String();  // reserved
  bool signer = !r.String().empty();
  bool sig = !r.String().empty();
  return key && signer && sig;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text up to the first blank or tab, and what follows it with the
// blanks and tabs before it removed.
std::pair<std::string_view, std::string_view> CutField(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  std::string_view field = s.substr(0, i);
  while (i < s.size() && IsBlank(s[i])) ++i;
  return {field, s.substr(i)};
}

// "<type> <base64> [comment]", the line after any options.
Result<AuthorizedKeyLine> ParseKeyPart(std::string_view s) {
  auto [type, after_type] = CutField(s);
  auto [data, comment] = CutField(after_type);
  if (data.empty()) return Error::New("ssh: no key found");
  Result<Bytes> wire = Base64Decode(data);
  if (!wire.ok()) return Error::New("ssh: key is not valid base64");
  Result<PublicKey> key = ParsePublicKey(*wire);
  if (!key.ok()) return key.error();
  if (key->type() != type)
    return Errorf("ssh: key type {} does not match the key's own type {}", type, key->type());
  AuthorizedKeyLine line;
  line.key = std::move(*key);
  line.comment = std::string(TrimSpace(comment));
  return line;
}

}  // namespace

std::span<const std::uint8_t> PublicKey::ed25519() const {
  // string "ssh-ed25519" (4 + 11 bytes), then string key (4 + 32 bytes).
  if (type_ != kEd25519Type || wire_.size() != 51) return {};
  return std::span<const std::uint8_t>(wire_).subspan(19);
}

Result<PublicKey> NewEd25519PublicKey(std::span<const std::uint8_t> raw) {
  if (raw.size() != 32) return Error::New("ssh: ed25519 public key must be 32 bytes");
  Bytes wire;
  wire.reserve(51);
  AppendString(wire, kEd25519Type);
  AppendString(wire, raw);
  return ParsePublicKey(wire);
}

Result<PublicKey> ParsePublicKey(std::span<const std::uint8_t> wire) {
  WireReader r(wire);
  std::string_view name = AsText(r.String());
  if (r.failed()) return Error::New("ssh: malformed public key");
  const KeyType* t = FindKeyType(name);
  if (!t) return Errorf("ssh: unknown key type {}", Quote(name));
  bool ok = t->cert ? CertFields(r, *t) : KeyFields(r, *t);
  if (!ok || !r.done()) return Errorf("ssh: malformed {} key", t->name);
  PublicKey key;
  key.type_ = std::string(t->name);
  key.wire_.assign(wire.begin(), wire.end());
  return key;
}

std::string AuthorizedKeyText(const PublicKey& key) {
  return key.type() + " " + Base64Encode(key.wire());
}

std::string Fingerprint(const PublicKey& key) {
  std::string b64 = Base64Encode(Sha256(key.wire()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Result<AuthorizedKeyLine> ParseAuthorizedKey(std::string_view text) {
  std::string_view line;
  std::string_view rest = text;
  for (;;) {
    if (rest.empty()) return Error::New("ssh: no key found");
    std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = TrimSpace(raw);
    if (!line.empty() && line[0] != '#') break;
  }

  std::vector<std::string> options;
  if (!FindKeyType(CutField(line).first)) {
    // Options: up to the first blank or tab outside double quotes; inside
    // quotes \" is a quote that does not end them.
    bool quoted = false;
    std::size_t start = 0;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quoted && IsBlank(c)) break;
      if (c == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
      if (c == ',' && !quoted) {
        options.emplace_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    if (quoted) return Error::New("ssh: unterminated quote in key options");
    options.emplace_back(line.substr(start, i - start));
    while (i < line.size() && IsBlank(line[i])) ++i;
    line = line.substr(i);
    if (!FindKeyType(CutField(line).first)) return Error::New("ssh: no key found");
  }

  Result<AuthorizedKeyLine> parsed = ParseKeyPart(line);
  if (!parsed.ok()) return parsed;
  parsed->options = std::move(options);
  parsed->rest = std::string(rest);
  return parsed;
}

}  // namespace kiv::sshsig
