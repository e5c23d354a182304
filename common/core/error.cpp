#include "common/core/error.h"

#include <cerrno>
#include <cstring>

namespace core {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

Error Error::Context(std::string_view context, const Error& cause) {
  std::string t(context);
  t += ": ";
  t += cause.text();
  return Wrap(std::move(t), cause);
}

const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out(s);
  // The system texts are capitalised ("No such file or directory"); the
  // suite's error texts use the lower-case form.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error OSError(std::string_view op, std::string_view path, int errnum) {
  std::string t(op);
  if (!path.empty()) {
    t += ' ';
    t += path;
  }
  t += ": ";
  t += ErrnoText(errnum);
  return Error::New(std::move(t));
}

}  // namespace core
