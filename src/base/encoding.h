// Byte encodings, digests and random identifiers.
//
//   Base64Encode / Base64Decode        standard alphabet, with padding, strict
//   Base64URLEncode / Base64URLDecode  URL-safe alphabet, no padding, strict
//   Base32Encode / Base32Decode        lower-case base32, no padding (ids);
//                                      Base32Encode in any 32-letter alphabet
//                                      (Crockford's for the enrollment codes)
//   PEMDecode                          the next PEM block of a text
//   HexEncode                          lower-case hex
//   Sha256 / Sha512, ConstantTimeEqual
//   RandomBytes, RandomID, NewID, NewCode
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

using Bytes = std::vector<std::uint8_t>;

// Views of a text's bytes and a byte buffer's text.
inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Standard base64 (RFC 4648 alphabet) with padding.
std::string Base64Encode(std::span<const std::uint8_t> b);
std::string Base64Encode(std::string_view s);

// Decodes standard base64 strictly: the length is a multiple of 4, padding
// is present exactly where needed, the unused bits of the last symbol are
// zero, and nothing else (no white space, no line ends) is allowed, so each
// byte string has exactly one accepted encoding. Error:
//   illegal base64 data at input byte N
Result<Bytes> Base64Decode(std::string_view s);

// URL-safe base64 (- and _ in place of + and /) without padding; the names
// of grants use it.
std::string Base64URLEncode(std::span<const std::uint8_t> b);
std::string Base64URLEncode(std::string_view s);

// Decodes URL-safe base64 without padding strictly (no "=", zero unused
// bits, no other characters). Error as for Base64Decode.
Result<Bytes> Base64URLDecode(std::string_view s);

// The base32 alphabets: RFC 4648's in lower case, and Crockford's (no I,
// L, O or U), in which people read the owner fingerprint and enroll code.
inline constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
inline constexpr std::string_view kBase32Crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// RFC 4648 base32 in lower case ("abcdefghijklmnopqrstuvwxyz234567"),
// without padding: 16 bytes give 26 characters.
std::string Base32Encode(std::span<const std::uint8_t> b);

// Base32 in the given 32-character alphabet: 5 bits a character, most
// significant first as in RFC 4648, the last character filled with zero
// bits, no padding (32 bytes give 52 characters).
std::string Base32Encode(std::span<const std::uint8_t> b, std::string_view alphabet);

// Decodes lower-case base32 without padding strictly (upper case, "=" and
// non-zero unused bits refused). Error:
//   illegal base32 data at input byte N
Result<Bytes> Base32Decode(std::string_view s);

// One PEM block: "-----BEGIN <type>-----", the standard base64 of bytes in
// lines, "-----END <type>-----".
struct PEMBlock {
  std::string type;
  Bytes bytes;
};

struct PEMFound {
  PEMBlock block;
  std::string_view rest;  // the text after the block's END line
};

// The first well-formed PEM block of text: text before it (anything that is
// not a block, a broken block included) is skipped. A block's BEGIN and END
// lines each stand on a line of their own with the same type; the lines
// between them are its base64, read with white space removed (header lines
// of the "Name: value" form are not taken; the first line of dashes ends
// the body). nullopt when text holds no
// well-formed block.
std::optional<PEMFound> PEMDecode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const std::uint8_t> b);

// Digests: 32 and 64 bytes.
Bytes Sha256(std::span<const std::uint8_t> b);
Bytes Sha256(std::string_view s);
Bytes Sha512(std::span<const std::uint8_t> b);
Bytes Sha512(std::string_view s);

// Equality in time independent of the contents (the lengths are not
// secret: different lengths compare unequal at once).
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the system's cryptographic random source. Fails only when
// that source fails.
Result<Bytes> ReadRandom(std::size_t n);

// As ReadRandom, but aborts the program when the random source fails: a
// program that cannot draw random numbers cannot go on safely.
Bytes RandomBytes(std::size_t n);

// An identifier from the first 16 bytes of b: Base32Encode of them, 26
// characters matching ^[a-z2-7]{26}$. Fewer than 16 bytes is a programming
// error and aborts.
std::string NewID(std::span<const std::uint8_t> b);

// NewID of 16 fresh random bytes: request ids, batch ids, nonces of the
// request port, push message ids. TryRandomID returns the random source's
// failure instead of aborting.
std::string RandomID();
Result<std::string> TryRandomID();

// The alphabet of confirmation codes: 30 characters, no I, L, O, U, 0 or 1.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 5;

// A confirmation code from random bytes taken in order: each byte below 240
// gives the character at (byte mod 30); bytes 240 to 255 are skipped, so
// every character is equally likely. nullopt when the bytes run out before
// 5 characters are made.
std::optional<std::string> CodeFromBytes(std::span<const std::uint8_t> b);

// A fresh 5-character confirmation code matching
// ^[ABCDEFGHJKMNPQRSTVWXYZ23456789]{5}$. NewCode aborts when the random
// source fails; TryNewCode returns that failure.
std::string NewCode();
Result<std::string> TryNewCode();

}  // namespace kiv
