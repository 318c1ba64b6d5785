// Inside the library only (Asio and Beast): one HTTP exchange run step by
// step on a private loop, bounded by a deadline and stoppable from another
// thread. The client and the reverse proxy share it.
#pragma once

// Asio's headers lean on <utility> without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/client.h"

namespace kiv::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// The text of an error code: the system's reason in lower case, or the
// library's message.
Error CodeError(std::string_view op, const beast::error_code& ec);

// A connected stream socket of any family on the loop. Its writes never
// raise SIGPIPE: a peer that has gone away is an error ("broken pipe"),
// not the end of the process.
using Socket = asio::generic::stream_protocol::socket;

// Gives fd (a connected stream socket, TCP or unix) to s; on failure fd is
// closed. Errors: "net: connection: <reason>".
Error Adopt(Socket& s, int fd);

// The loop of one exchange. When the deadline passes or the stop token is
// triggered, the abort function (set by the owner of the stream; it closes
// the stream) runs on the loop, so the step in progress ends at once.
class Exchange {
 public:
  Exchange(asio::io_context& ioc, Deadline deadline, std::stop_token stop = {});
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Replaces the deadline; Deadline::max() for none.
  void SetDeadline(Deadline deadline);
  void OnAbort(std::function<void()> f) { on_abort_ = std::move(f); }
  bool timed_out() const { return timed_out_; }
  bool canceled() const { return canceled_; }

  // Starts an asynchronous operation and runs the loop until it completes.
  template <class Start>
  beast::error_code Run(Start&& start) {
    bool done = false;
    beast::error_code result;
    start([&](const beast::error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) {
      if (ioc_.stopped()) ioc_.restart();
      // Nothing left to run while the operation is pending cannot happen;
      // if it did, waiting would never end.
      if (ioc_.run_one() == 0 && !done) return asio::error::operation_aborted;
    }
    return result;
  }

  // op's error; the stop (ErrCanceled) or the deadline (ErrTimeout) when
  // either ended the step.
  Error Fail(std::string_view op, const beast::error_code& ec) const;

 private:
  void Abort();

  asio::io_context& ioc_;
  asio::steady_timer timer_;
  unsigned gen_ = 0;
  bool timed_out_ = false;
  bool canceled_ = false;
  std::function<void()> on_abort_;
  // Cleared when the exchange ends, so that a stop posted to the loop
  // too late does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Reads the body of the answer whose header p has read, at most max bytes,
// appending to *out. *more is set when the body goes on beyond max (the
// rest is left unread).
template <class Stream>
Error ReadBody(Exchange& ex, Stream& stream, beast::flat_buffer& buf,
               http::response_parser<http::buffer_body>& p, std::size_t max, std::string* out,
               bool* more) {
  *more = false;
  char chunk[16384];
  while (!p.is_done()) {
    if (out->size() >= max) {
      *more = true;
      return {};
    }
    std::size_t room = std::min(sizeof chunk, max - out->size());
    p.get().body().data = chunk;
    p.get().body().size = room;
    beast::error_code ec = ex.Run([&](auto h) { http::async_read(stream, buf, p, std::move(h)); });
    if (ec == http::error::need_buffer) ec = {};
    out->append(chunk, room - p.get().body().size);
    if (ec) {
      // A TLS server that closes without a closing alert after a body
      // delimited by the end of the connection.
      if (ec == asio::ssl::error::stream_truncated && p.is_done()) break;
      return ex.Fail("read response", ec);
    }
  }
  return {};
}

// The header fields of an answer in order.
template <class Fields>
Headers HeadersOf(const Fields& f) {
  Headers h;
  for (const auto& field : f) h.Add(SV(field.name_string()), SV(field.value()));
  return h;
}

}  // namespace kiv::net::detail
