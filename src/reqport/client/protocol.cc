/*
 * Parses and encodes the request port's wire formats. parseEnvelope bounds sizes before and after
 * base64 decoding and checks the signature's armor layout, leaving the signature itself to its
 * caller, while the body parsers only decode JSON into the records. States are looked up in a
 * fixed list, and time stamps must have the exact 20-character UTC form before the RFC 3339 parser
 * sees them.
 */
#include "reqport/client/protocol.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "reqbody/body.h"

namespace kiv::reqport {

namespace {

// The seven known states; finalState accepts every one of them but pending.
constexpr std::string_view kStates[] = {
    req::kStatePending, req::kStateDone,   req::kStateRefused,  req::kStateExpired,
    req::kStateFailed,  kStateDenied,      req::kStateDeclined,
};

// The standard base64 alphabet plus padding; armor lines are checked character by character
// against it, never decoded.
bool Base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

// A state machine over lines: kBegin wants the BEGIN line with a line feed after it, kArmor takes
// base64 lines until END, kAfter takes only empty lines. Example: BEGIN, one base64 line, then END
// with no final line feed passes; BEGIN directly followed by END fails, since no non-empty armor
// line came first.
bool armoredLayout(std::string_view sig) {
  enum { kBegin, kArmor, kAfter } at = kBegin;
  bool armor = false;  // a line of base64 seen
  while (!sig.empty()) {
    const std::size_t nl = sig.find('\n');
    std::string_view line = sig.substr(0, nl);
    sig.remove_prefix(nl == std::string_view::npos ? sig.size() : nl + 1);
    // A line feed ends each line; a carriage return before it is stripped so that CRLF armor
    // passes too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (at) {
      case kBegin:
        // Without a line feed after it, a BEGIN line alone is refused.
        if (line != kSigBegin || nl == std::string_view::npos) return false;
        at = kArmor;
        break;
      case kArmor:
        if (line == kSigEnd) {
          if (!armor) return false;
          at = kAfter;
          break;
        }
        for (char c : line)
          if (!Base64Char(c)) return false;
        armor = armor || !line.empty();
        break;
      case kAfter:
        if (!line.empty()) return false;
        break;
    }
  }
  // Input that stops before END, including an empty sig, ends outside kAfter and is refused.
  return at == kAfter;
}

Result<parsedEnvelope> parseEnvelope(std::string_view data) {
  // The whole size is checked before JSON decoding and the base64 length before base64 decoding,
  // so neither decoder sees input beyond the limits.
  if (data.size() > kMaxEnvelope) return Error::New("reqport: envelope too large");
  parsedEnvelope out;
  if (Error e = json::Decode(data, &out.env)) return Error::Wrap("reqport: envelope", e);
  const envelope& env = out.env;
  if (env.body.size() > kMaxBodyBase64)
    return Error::New("reqport: envelope body: too long");
  Result<Bytes> body = Base64Decode(env.body);
  if (!body.ok()) return Error::Wrap("reqport: envelope body", body.error());
  // Example: 2048 bytes encode to 2732 base64 characters, so a body at the byte limit also fits
  // the character limit checked before decoding.
  if (body->empty() || body->size() > kMaxBody)
    return Error::New("reqport: envelope body: not 1 to 2048 bytes");
  if (env.sig.size() > kMaxSig) return Error::New("reqport: envelope sig: too long");
  if (!armoredLayout(env.sig))
    return Error::New("reqport: envelope sig: not an armored SSH signature");
  out.body = std::move(*body);
  return out;
}

Result<signedBody> parseBody(std::string_view data) {
  signedBody b;
  if (Error e = json::Decode(data, &b)) return Error::Wrap("reqport: body", e);
  return b;
}

Result<signedBody> parseBody(std::span<const std::uint8_t> data) {
  return parseBody(AsText(data));
}

Result<withdrawBody> parseWithdrawBody(std::span<const std::uint8_t> data) {
  withdrawBody b;
  if (Error e = json::Decode(AsText(data), &b)) return Error::Wrap("reqport: withdrawal", e);
  return b;
}

std::string encodeWithdrawBody(const withdrawBody& b) { return json::EncodeCompact(b); }

std::string encodeBody(const signedBody& b) { return json::EncodeCompact(b); }

std::string encodeEnvelope(const envelope& e) { return json::EncodeCompact(e); }

bool validState(std::string_view s) {
  return std::find(std::begin(kStates), std::end(kStates), s) != std::end(kStates);
}

bool finalState(std::string_view s) { return validState(s) && s != req::kStatePending; }

std::string formatUTC(Time t) {
  // Truncating drops any fraction, so the output has exactly the 20-character form parseUTC
  // accepts.
  return FormatRFC3339(t.UTC().Truncate(std::chrono::seconds(1)));
}

Result<Time> parseUTC(std::string_view s) {
  // 2006-01-02T15:04:05Z: twenty characters ending in Z leave no room for
  // a fraction or an offset; the parser checks the rest.
  if (s.size() != 20 || s[19] != 'Z') return Error::New("reqport: not a UTC time stamp");
  return ParseRFC3339(s);
}

}  // namespace kiv::reqport
