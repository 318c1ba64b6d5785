/*
 * Implements the header list, route parameters, the two response shortcuts and the reason-phrase
 * table. Header fields sit in a vector in the order they were added, and every lookup is a linear
 * scan. Names are compared with ASCII-only lowering, so other bytes must match exactly. Set
 * removes every field of a name before adding one.
 */
#include "net/http.h"

#include <algorithm>

namespace kiv::net {

namespace {

// Only A to Z change; the locale plays no part.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  // Names of different lengths never match, so no character is compared; "Host" and "hOST" are
  // both 4 long and compare equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Returns the first matching field. An absent name and a present empty value both give "", so Has
// is needed to tell them apart.
std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (SameName(f.name, name)) return f.value;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_)
    if (SameName(f.name, name)) out.push_back(f.value);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.name, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Because Del runs first, the new field goes to the end: fields A, B, a become B, A:x after
  // Set("A", "x").
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Duplicates are kept, and the name keeps the letter case it was given.
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.name, name); });
}

std::string Request::Param(std::string_view name) const {
  // Unlike header names, parameter names compare exactly, and the first pair with that name wins.
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::JSON(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string_view StatusText(int status) {
  // Codes missing from the table, such as 418, give an empty phrase.
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace kiv::net
