/*
 * Holds the out-of-line parts of the exchange loop: turning Asio error codes into library errors,
 * giving a connected descriptor to an Asio socket, and the deadline timer and stop hook that end a
 * step. The constructor arms the timer through SetDeadline. When the token can stop, it registers
 * a callback that posts the cancel onto the loop. Each path sets its own flag and calls the
 * owner's abort function. Fail later reads those flags to choose which error to report.
 */
#include "net/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kiv::net::detail {

Error CodeError(std::string_view op, const beast::error_code& ec) {
  // System-category codes become Error::Sys with an empty subject, so their text comes from the
  // errno value; other categories use the library's message.
  if (ec.category() == boost::system::system_category()) return Error::Sys(op, "", ec.value());
  return Errorf("{}: {}", op, ec.message());
}

Error Adopt(Socket& s, int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // Falls back to AF_UNIX when getsockname fails or reports no family.
  int family = AF_UNIX;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.ss_family != AF_UNSPEC)
    family = sa.ss_family;
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  beast::error_code ec;
  s.assign(asio::generic::stream_protocol(family, 0), fd, ec);
  // The descriptor is closed here, so after a failure the caller no longer owns it.
  if (ec) {
    ::close(fd);
    return CodeError("net: connection", ec);
  }
  return {};
}

Exchange::Exchange(asio::io_context& ioc, Deadline deadline, std::stop_token stop)
    : ioc_(ioc), timer_(ioc) {
  SetDeadline(deadline);
  if (stop.stop_possible()) {
    // Runs on the stopping thread: only hand the work to the loop.
    on_stop_.emplace(std::move(stop), std::function<void()>([this, alive = alive_] {
                       // The flags and Abort are touched only on the loop thread; the alive check
                       // drops a post that runs after the destructor.
                       asio::post(ioc_, [this, alive] {
                         if (!*alive || canceled_ || timed_out_) return;
                         canceled_ = true;
                         Abort();
                       });
                     }));
  }
}

Exchange::~Exchange() {
  // First: after this no stop callback runs or is running.
  on_stop_.reset();
  *alive_ = false;
  timer_.cancel();
}

void Exchange::SetDeadline(Deadline deadline) {
  // Bumping gen_ makes a handler from an earlier deadline that has already fired and is queued
  // return early, which cancel alone cannot stop: SetDeadline(t1) gives gen 1, SetDeadline(t2)
  // gives gen 2, and the queued handler with g 1 does nothing.
  ++gen_;
  timer_.cancel();
  if (deadline == Deadline::max()) return;
  timer_.expires_at(deadline);
  timer_.async_wait([this, g = gen_](const beast::error_code& ec) {
    if (ec || g != gen_ || canceled_ || timed_out_) return;
    timed_out_ = true;
    Abort();
  });
}

void Exchange::Abort() {
  if (on_abort_) on_abort_();
}

Error Exchange::Fail(std::string_view op, const beast::error_code& ec) const {
  if (canceled_) return Error::Wrap(op, ErrCanceled());
  if (timed_out_) return Error::Wrap(op, ErrTimeout());
  return CodeError(op, ec);
}

}  // namespace kiv::net::detail
