// What every fuzzer of an HTTP request path checks of the bytes a server
// wrote back (net::Server::ServeBytes): each answer starts with a status
// line, answers follow each other exactly as long as their Content-Length
// says, answers to HEAD carry no body, and there are no more final answers
// than requests. A violation aborts with the offending bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// One final answer: its status (the three digits), its header (status line
// included, up to the blank line) and its body.
struct Answer {
  std::string_view status;
  std::string_view header;
  std::string_view body;
  bool toHead = false;
};

// Walks out; calls each(answer) for every final answer, in order. methods
// holds the request method of each answer, as ServeBytes gives them.
template <class Each>
void WalkAnswers(std::string_view out, const std::vector<std::string>& methods, Each each) {
  std::string_view rest = out;
  std::size_t answer = 0;
  while (!rest.empty()) {
    if (rest.substr(0, 9) != "HTTP/1.1 " && rest.substr(0, 9) != "HTTP/1.0 ") Fail("no status line", rest);
    // An interim answer (100 Continue) is not one of the final answers.
    const bool interim = rest.substr(9, 3) == "100";
    if (!interim && answer >= methods.size()) Fail("more answers than requests", rest);
    const bool toHead = !interim && methods[answer++] == "HEAD";
    std::size_t head = rest.find("\r\n\r\n");
    if (head == std::string_view::npos) Fail("no end of header", rest);
    std::string_view header = rest.substr(0, head + 2);
    std::size_t cl = header.find("\r\nContent-Length: ");
    std::size_t len = 0;
    if (cl != std::string_view::npos)
      len = std::strtoul(std::string(header.substr(cl + 18, 12)).c_str(), nullptr, 10);
    if (interim || toHead) len = 0;
    if (head + 4 + len > rest.size()) Fail("short body", rest);
    if (!interim) each(Answer{rest.substr(9, 3), header, rest.substr(head + 4, len), toHead});
    rest.remove_prefix(head + 4 + len);
  }
}

}  // namespace kiv::fuzz
