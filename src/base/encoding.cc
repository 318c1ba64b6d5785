/*
 * Converts bytes to and from text and draws random values. The base64 (padded, and URL-safe
 * unpadded) and base32 encoders share one bit packer and one strict bit unpacker. PEM blocks are
 * found by scanning for a BEGIN line at a line start and decoding the base64 body up to the
 * matching END line. SHA-256, SHA-512 and constant-time comparison wrap OpenSSL calls. Random
 * bytes come from RAND_bytes: the Try functions return its error, while RandomBytes, RandomID and
 * NewCode abort the process.
 */
#include "base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kiv {

namespace {

constexpr std::string_view kStd64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kLower32 = kBase32Lower;

// Packs b into symbols of `bits` bits (5 or 6) from alphabet, the last
// symbol padded with zero bits; no padding characters.
std::string PackBits(std::span<const std::uint8_t> b, std::string_view alphabet, int bits) {
  std::string out;
  // The extra 2 leave room for the '=' padding that Base64Encode appends, which is at most two
  // characters.
  out.reserve((b.size() * 8 + bits - 1) / bits + 2);
  std::uint32_t acc = 0;
  int n = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t c : b) {
    // With 6 bits and the byte 0x4D, acc is 0x4D and n is 8. One symbol, (0x4D >> 2) & 63 = 19
    // ('T'), leaves n at 2; the tail step gives (0x4D << 4) & 63 = 16 ('Q'). The result "TQ" is
    // padded to "TQ==". Bits shifted out of acc were already emitted.
    acc = (acc << 8) | c;
    n += 8;
    while (n >= bits) {
      n -= bits;
      out += alphabet[(acc >> n) & mask];
    }
  }
  if (n > 0) out += alphabet[(acc << (bits - n)) & mask];
  return out;
}

Error Illegal(std::string_view what, std::size_t at) {
  return Errorf("illegal {} data at input byte {}", what, at);
}

// Unpacks symbols of `bits` bits. Refuses characters outside the alphabet,
// a final group too short to make a byte, and non-zero unused bits.
Result<Bytes> UnpackBits(std::string_view s, std::string_view alphabet, int bits,
                         std::string_view what) {
  std::array<int, 256> map;
  map.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  Bytes out;
  out.reserve(s.size() * bits / 8);
  std::uint32_t acc = 0;
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = map[static_cast<unsigned char>(s[i])];
    if (v < 0) return Illegal(what, i);
    // Masking to 16 bits keeps acc bounded. At most bits + 7 bits are ever pending, so nothing
    // unread is lost.
    acc = ((acc << bits) | static_cast<std::uint32_t>(v)) & 0xFFFF;
    n += bits;
    if (n >= 8) {
      n -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> n));
    }
  }
  // Left over: fewer bits than a symbol holds, all zero.
  if (n >= bits) return Illegal(what, s.size() - 1);
  // Unused bits must be zero so that each byte string has one encoding. "TR" (19, 17) yields the
  // byte 77 and leaves 4 bits holding 1, so it is refused.
  if ((acc & ((1u << n) - 1)) != 0) return Illegal(what, s.size() - 1);
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> b) {
  std::string out = PackBits(b, kStd64, 6);
  while (out.size() % 4) out += '=';
  return out;
}

std::string Base64Encode(std::string_view s) { return Base64Encode(AsBytes(s)); }

Result<Bytes> Base64Decode(std::string_view s) {
  // Characters are checked before the length, so a stray character is reported at its own index.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != '=' && kStd64.find(s[i]) == std::string_view::npos)
      return Illegal("base64", i);
  // A length that is not a multiple of 4 is reported at the start of the last incomplete group; 6
  // characters give index 4.
  if (s.size() % 4) return Illegal("base64", s.size() - s.size() % 4);
  std::size_t body = s.size();
  for (int k = 0; k < 2 && body > 0 && s[body - 1] == '='; ++k) --body;
  // An '=' before the stripped tail is refused at its index. With no '=', find returns npos, which
  // is never below body.
  std::size_t pad = s.find('=');
  if (pad < body) return Illegal("base64", pad);
  return UnpackBits(s.substr(0, body), kStd64, 6, "base64");
}

std::string Base64URLEncode(std::span<const std::uint8_t> b) { return PackBits(b, kURL64, 6); }

std::string Base64URLEncode(std::string_view s) { return Base64URLEncode(AsBytes(s)); }

Result<Bytes> Base64URLDecode(std::string_view s) { return UnpackBits(s, kURL64, 6, "base64"); }

std::string Base32Encode(std::span<const std::uint8_t> b) { return PackBits(b, kLower32, 5); }

std::string Base32Encode(std::span<const std::uint8_t> b, std::string_view alphabet) {
  return PackBits(b, alphabet, 5);
}

Result<Bytes> Base32Decode(std::string_view s) { return UnpackBits(s, kLower32, 5, "base32"); }

namespace {

// The line at the start of text (without its line end, a CR before the LF
// dropped too) and the text after it.
std::pair<std::string_view, std::string_view> CutLine(std::string_view text) {
  std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, rest};
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The block that starts at text, whose first line is a BEGIN line.
std::optional<PEMFound> BlockAt(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  auto [first, body] = CutLine(text);
  first = TrimBlanks(first);
  // The line must hold at least the BEGIN prefix and the closing dashes. "-----BEGIN -----" passes
  // with an empty type.
  if (first.size() < kBegin.size() + kDashes.size() || !first.ends_with(kDashes)) return std::nullopt;
  std::string_view type = first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size());
  const std::string end = "-----END " + std::string(type) + "-----";
  std::string b64;
  for (std::string_view rest = body; !rest.empty();) {
    auto [line, next] = CutLine(rest);
    // The first line of dashes ends the body: the END line of this type,
    // or the block is broken (and the line may begin the next one).
    if (line.starts_with(kDashes)) {
      // Only trailing blanks are trimmed, so the END line must start in the first column and name
      // the same type. The returned rest is the text after it.
      if (TrimBlanks(line) != end) return std::nullopt;
      Result<Bytes> bytes = Base64Decode(b64);
      if (!bytes.ok()) return std::nullopt;
      return PEMFound{PEMBlock{std::string(type), std::move(*bytes)}, next};
    }
    // Blanks inside body lines are dropped; any other stray character is left for Base64Decode to
    // refuse.
    for (char c : line)
      if (c != ' ' && c != '\t' && c != '\r') b64 += c;
    rest = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PEMFound> PEMDecode(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = 0;;) {
    std::size_t i = text.find(kBegin, at);
    if (i == std::string_view::npos) return std::nullopt;
    // A BEGIN counts only at the start of the text or right after a newline. The search then moves
    // on by one byte, so a broken block does not hide a later one.
    if (i == 0 || text[i - 1] == '\n') {
      if (std::optional<PEMFound> found = BlockAt(text.substr(i))) return found;
    }
    at = i + 1;
  }
}

std::string HexEncode(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {

Bytes Digest(const EVP_MD* md, std::span<const std::uint8_t> b) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  // The reported length must equal the size taken from the digest, so the output is filled
  // exactly.
  if (EVP_Digest(b.data(), b.size(), out.data(), &n, md, nullptr) != 1 || n != out.size()) {
    // Only an exhausted or broken library fails here.
    std::fputs("kiv: digest failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

Bytes Sha256(std::span<const std::uint8_t> b) { return Digest(EVP_sha256(), b); }
Bytes Sha256(std::string_view s) { return Sha256(AsBytes(s)); }
Bytes Sha512(std::span<const std::uint8_t> b) { return Digest(EVP_sha512(), b); }
Bytes Sha512(std::string_view s) { return Sha512(AsBytes(s)); }

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Lengths are compared openly, and only content is compared in constant time. Two empty inputs
  // are equal without touching memory.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

Result<Bytes> ReadRandom(std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count.
    std::size_t chunk = std::min<std::size_t>(n - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      unsigned long code = ERR_get_error();
      // The error queue is cleared so that a later OpenSSL call does not pick up this failure. buf
      // keeps its default text when no code was queued.
      ERR_clear_error();
      char buf[256] = "unknown error";
      if (code) ERR_error_string_n(code, buf, sizeof buf);
      return Errorf("cryptographic random source failed: {}", buf);
    }
    done += chunk;
  }
  return out;
}

Bytes RandomBytes(std::size_t n) {
  Result<Bytes> r = ReadRandom(n);
  if (!r) {
    std::fprintf(stderr, "kiv: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

std::string NewID(std::span<const std::uint8_t> b) {
  // Fewer than 16 bytes abort, and extra bytes are ignored. The 128 bits fill 26 base32 symbols,
  // the last holding 3 data bits and 2 zero bits.
  if (b.size() < 16) {
    std::fputs("kiv: NewID needs 16 bytes\n", stderr);
    std::abort();
  }
  return Base32Encode(b.first(16));
}

Result<std::string> TryRandomID() {
  Result<Bytes> b = ReadRandom(16);
  // Unlike RandomID, a failing random source comes back as the error instead of ending the
  // process.
  if (!b) return b.error();
  return NewID(*b);
}

std::string RandomID() { return NewID(RandomBytes(16)); }

std::optional<std::string> CodeFromBytes(std::span<const std::uint8_t> b) {
  // 240 is the largest multiple of 30 not above 256, so each character takes exactly 8 of the 240
  // kept byte values; byte 95 maps to index 5.
  static_assert(kCodeAlphabet.size() == 30 && 240 % 30 == 0);
  std::string out;
  for (std::uint8_t c : b) {
    if (c >= 240) continue;  // would favour the first 16 characters
    out += kCodeAlphabet[c % 30];
    // Returns as soon as kCodeLength characters are made, or nullopt when b runs out first.
    if (out.size() == kCodeLength) return out;
  }
  return std::nullopt;
}

Result<std::string> TryNewCode() {
  // 16 bytes are nearly always enough (each is used with probability
  // 15/16); draw again in the rare case they are not.
  for (;;) {
    Result<Bytes> b = ReadRandom(16);
    if (!b) return b.error();
    if (std::optional<std::string> code = CodeFromBytes(*b)) return *code;
  }
}

std::string NewCode() {
  Result<std::string> r = TryNewCode();
  if (!r) {
    std::fprintf(stderr, "kiv: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace kiv
