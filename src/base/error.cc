#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kiv {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  int errnum = 0;
};

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

namespace {

std::string Reason(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (which may not be buf).
  std::string r = strerror_r(errnum, buf, sizeof buf);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  auto n = std::make_shared<Node>();
  n->text.assign(op);
  if (!path.empty()) {
    n->text += ' ';
    n->text += path;
  }
  n->text += ": ";
  n->text += Reason(errnum);
  n->errnum = errnum;
  return Error(std::move(n));
}

const std::string& Error::message() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->text : nil;
}

int Error::errnum() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->errnum) return n->errnum;
  return 0;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
    if (n->errnum) {
      if (target.node_ == ErrNotExist().node_ && n->errnum == ENOENT) return true;
      if (target.node_ == ErrExist().node_ && n->errnum == EEXIST) return true;
      if (target.node_ == ErrPermission().node_ && (n->errnum == EACCES || n->errnum == EPERM))
        return true;
    }
  }
  return false;
}

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

const Error& ErrExist() {
  static const Error e = Error::New("file already exists");
  return e;
}

const Error& ErrPermission() {
  static const Error e = Error::New("permission denied");
  return e;
}

}  // namespace kiv
