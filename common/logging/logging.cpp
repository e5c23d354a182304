#include "common/core/text.h"
#include "common/event/event.h"
#include "common/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/core/error.h"
#include "common/core/shortcopy.h"
#include "common/core/threadcache.h"
#include "common/service/identity.h"
#include "common/translate/translate.h"

namespace logging {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Diagnostic lines of the logger itself, on standard error in one write.
template <typename... A>
void internalDebugf(std::string_view format, const A&... v) {
  std::string line = core::Sprintf(format, v...);
  if (line.empty() || line.back() != '\n') line += '\n';
  FdWriter(STDERR_FILENO).Write(line).error();
}

}  // namespace

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

core::Result<void> FdWriter::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::OSError("write", "fd " + std::to_string(fd_), errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::Ok();
}

core::Result<void> StreamWriter::Write(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (!out_) {
    out_.clear();
    return core::Error::New("write error");
  }
  return core::Ok();
}

core::Result<void> WriterHandler::Log(const event::log::Payload& p) {
  if (formatter_ == nullptr) return core::Error::New("log handler without a formatter");
  std::lock_guard<std::mutex> lock(mu_);
  // One buffer per handler, kept between records, so a line costs no
  // allocation once the buffer has grown to the usual length.
  line_.clear();
  formatter_->FormatTo(p, line_);
  line_ += '\n';
  auto r = writer_->Write(line_);
  if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
  return r;
}

const event::format::LogFormatter* LogFormatterNamed(std::string_view name) {
  const auto& r = event::format::LogFormatters();
  if (const auto* f = event::format::Lookup(r, name)) return f;
  return event::format::Lookup(r, "file");
}

Logger::Logger(std::string source) : source_(std::move(source)) {}

std::vector<std::shared_ptr<Handler>> Logger::Handlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_;
}

void Logger::SetHandlers(std::vector<std::shared_ptr<Handler>> handlers) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_ = std::move(handlers);
}

void Logger::AddHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(handler));
}

LoggerMetrics Logger::Metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_;
}

namespace {

// Copies the text into `to`, keeping its storage; cheaper than assign,
// which must allow for `from` lying within `to`. A text of the length
// already there (a call site logging again) is copied over in place,
// without a call into the string's code.
inline void Overwrite(std::string& to, std::string_view from) {
  if (to.size() == from.size()) {
    core::CopyShort(to.data(), from.data(), from.size());
    return;
  }
  to.clear();
  to.append(from.data(), from.size());
}

inline void Overwrite(translate::Value& to, translate::Value&& from) { to = std::move(from); }

// Parameter values for the catalogs, put into a kept value of the same
// kind in place; a temporary translate::Value would cost a construction,
// a variant assignment and a destruction for every parameter.
struct TextValue {
  std::string_view text;
  operator translate::Value() const { return translate::Value(text); }
};
template <typename N>
struct NumberValue {
  N number;
  operator translate::Value() const { return translate::Value(number); }
};

inline void Overwrite(translate::Value& to, TextValue from) {
  if (auto* kept = std::get_if<std::string>(&to.rep())) {
    Overwrite(*kept, from.text);
  } else {
    to = from;
  }
}

template <typename N>
inline void Overwrite(translate::Value& to, NumberValue<N> from) {
  if (auto* kept = std::get_if<N>(&to.rep())) {
    *kept = from.number;
  } else {
    to = from;
  }
}

// Refills a map in key order, reusing its nodes: while the keys come as
// they were in the previous fill (the usual case: the same call site logs
// again) each value is assigned in place; from the first difference on,
// the rest is moved to the spare nodes and entries are inserted through
// them. So a map rebuilt for every record allocates nothing once grown.
template <typename Map>
class Refill {
 public:
  Refill(Map& m, std::vector<typename Map::node_type>& spare) : m_(m), spare_(spare), next_(m.begin()) {}
  Refill(const Refill&) = delete;
  Refill& operator=(const Refill&) = delete;
  ~Refill() { DropRest(); }

  template <typename V>
  void Put(std::string_view key, V&& value) {
    if (next_ != m_.end() && core::SameText(next_->first, key)) [[likely]] {
      Overwrite(next_->second, std::forward<V>(value));
      ++next_;
      return;
    }
    PutNew(key, std::forward<V>(value));
  }

 private:
  // From the first key that differs from the previous fill on.
  template <typename V>
  __attribute__((noinline)) void PutNew(std::string_view key, V&& value) {
    DropRest();
    if (spare_.empty()) {
      m_.insert_or_assign(std::string(key), std::forward<V>(value));
      return;
    }
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key().assign(key.data(), key.size());
    node.mapped() = std::forward<V>(value);
    auto r = m_.insert(std::move(node));
    if (!r.inserted) {
      r.position->second = std::move(r.node.mapped());
      spare_.push_back(std::move(r.node));
    }
  }

  void DropRest() {
    while (next_ != m_.end()) {
      auto at = next_++;
      spare_.push_back(m_.extract(at));
    }
  }

  Map& m_;
  std::vector<typename Map::node_type>& spare_;
  typename Map::iterator next_;
};

}  // namespace

// The payload and parameter maps of the messages built on one thread,
// kept between messages for their storage.
struct detail::Scratch {
  event::log::Payload payload;
  // What payload.Properties was last filled from: the calling place and
  // the version of the default properties; while both stay, it is kept.
  const char* propsFile = nullptr;
  std::uint_least32_t propsLine = 0;
  std::uint64_t propsVersion = 0;
  translate::Params values;
  std::vector<event::Properties::node_type> spareTexts;  // for both text maps
  std::vector<translate::Params::node_type> spareValues;
  bool busy = false;
};

namespace {

using detail::Scratch;

class ScratchSink final : public detail::ParamSink {
 public:
  explicit ScratchSink(Scratch& s) : texts_(s.payload.MessageParameters, s.spareTexts), values_(s.values, s.spareValues) {}
  using ParamSink::Put;
  void Put(std::string_view key, std::string_view text, translate::Value&& value) override {
    texts_.Put(key, text);
    values_.Put(key, std::move(value));
  }
  void PutText(std::string_view key, std::string_view text) override {
    texts_.Put(key, text);
    values_.Put(key, TextValue{text});
  }
  void PutSigned(std::string_view key, std::string_view text, std::int64_t value) override {
    texts_.Put(key, text);
    values_.Put(key, NumberValue<std::int64_t>{value});
  }
  void PutUnsigned(std::string_view key, std::string_view text, std::uint64_t value) override {
    texts_.Put(key, text);
    values_.Put(key, NumberValue<std::uint64_t>{value});
  }

 private:
  Refill<event::log::Parameters> texts_;
  Refill<translate::Params> values_;
};

}  // namespace

void Logger::LogParams(Level l, const Msg& id, const P& p) {
  auto fill = [&p](detail::ParamSink& sink) {
    for (const auto& [k, v] : p) sink.Put(k, v);
  };
  using F = decltype(fill);
  Dispatch(l, id,
           detail::Fill{&fill, [](const void* ctx, detail::ParamSink& sink) { (*static_cast<const F*>(ctx))(sink); }});
}

void Logger::Dispatch(Level l, const Msg& id, detail::Fill fill) {
  // A handler that logs on this thread while a message is being handed out
  // gets a scratch of its own, as does a record logged after the thread's
  // scratch is gone; that rare case is kept off the common path.
  Scratch* perThread = core::ThreadCached<Scratch>();
  if (perThread == nullptr || perThread->busy) {
    [&]() __attribute__((noinline)) {
      Scratch own;
      DispatchWith(own, l, id, fill);
    }();
    return;
  }
  DispatchWith(*perThread, l, id, fill);
}

void Logger::DispatchWith(Scratch& s, Level l, const Msg& id, detail::Fill fill) {
  s.busy = true;
  struct Release {
    Scratch& s;
    ~Release() { s.busy = false; }
  } release{s};

  // Everything that may be slow or reach the network (the default payload
  // properties ask Consul for the node name, the catalogs are consulted)
  // is done before the lock is taken, so a hung Consul never holds up the
  // other threads that log. The payload is what NewPayload would give.
  event::log::Payload& payload = s.payload;
  payload.Version = 1;
  payload.Level = l;
  if (!core::SameText(payload.Source, source_)) Overwrite(payload.Source, source_);
  {
    ScratchSink sink(s);
    fill.call(fill.ctx, sink);
  }
  payload.Message = translate::T(id.text, s.values);
  if (!core::SameText(payload.Message, id.text)) {
    Overwrite(payload.MessageKey, id.text);
  } else {
    payload.MessageKey.clear();
  }
  {
    event::Properties spare;
    std::uint64_t version = 0;
    const event::Properties& defaults = event::CachedDefaultPayloadProperties(spare, &version);
    // The same place logging again with the same defaults (the usual case)
    // finds its properties already in place.
    if (version == 0 || version != s.propsVersion || id.loc.file_name() != s.propsFile ||
        id.loc.line() != s.propsLine) {
      // Defaults and place in key order: "_lineNumber_" < "_sourceFile_" <
      // the lower-case default names.
      Refill<event::Properties> props(payload.Properties, s.spareTexts);
      if (const char* file = id.loc.file_name(); file != nullptr && *file != '\0' && id.loc.line() > 0) {
        char line[16];
        auto [end, ec] = std::to_chars(line, line + sizeof line, id.loc.line());
        props.Put("_lineNumber_", std::string_view(line, static_cast<std::size_t>(end - line)));
        props.Put("_sourceFile_", BaseName(file));
      }
      for (const auto& [k, v] : defaults) props.Put(k, v);
      s.propsFile = id.loc.file_name();
      s.propsLine = id.loc.line();
      s.propsVersion = version;
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  // The time stamp is taken under the lock so that records reach the
  // handlers in time-stamp order.
  payload.TimeStamp.clear();
  event::AppendTimeStampNow(payload.TimeStamp);
  bool failed = false;
  for (const auto& h : handlers_) {
    auto r = h->Log(payload);
    if (!r) {
      failed = true;
      internalDebugf("Handler error: %s", r.error().text());
    }
  }
  if (failed) {
    ++metrics_.FailureCount;
  } else {
    ++metrics_.SuccessCount;
  }
  switch (l) {
    case Level::debug: ++metrics_.DebugCount; break;
    case Level::info: ++metrics_.InfoCount; break;
    case Level::warn: ++metrics_.WarnCount; break;
    case Level::error: ++metrics_.ErrorCount; break;
    case Level::fatal: ++metrics_.FatalCount; break;
    default: break;
  }
}

std::shared_ptr<Logger> New(std::string source) {
  auto l = std::make_shared<Logger>(std::move(source));
  l->SetEnabled(core::ToLower(Env("KIV_LOG_ENABLE")) != "false");
  auto [level, err] = event::log::ParseLevel(Env("KIV_LOG_LEVEL"));
  l->SetLevel(err ? Level::info : level);
  const event::format::LogFormatter* f = LogFormatterNamed(Env("KIV_LOG_FORMAT"));
  l->SetHandlers({std::make_shared<WriterHandler>(std::make_shared<FdWriter>(STDERR_FILENO), f)});
  return l;
}

Logger& Default() {
  // Made once, under the initialisation guard of the static; never freed,
  // so it can be used until the very end of the process.
  static const auto* const logger = new std::shared_ptr<Logger>(New(service::ServiceID()));
  return **logger;
}

}  // namespace logging
