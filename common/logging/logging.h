// The levelled logger every program uses.
//
// A log call names a message id of the catalogs and its parameters; the
// logger turns it into a log payload (message translated, calling place
// recorded as "_sourceFile_" and "_lineNumber_") and hands it to each of its
// handlers in order. The standard handler renders the payload through a log
// formatter and writes it, with a line feed, to standard error.
//
//   logging::Default().Info("taskListSaved", name, count);
//   logging::Default().InfoX("taskListSaved", {{"name", name}, {"count", count}});
//   if (log.IsLogging(event::log::Level::debug)) log.Debugf("dump %s", Dump());
//
// Calling place: the first argument of every level method is a `Msg`, which
// captures the source location of the expression that built it. A wrapper
// that takes a `Msg` itself and passes it on therefore records its own
// caller, through any number of layers:
//
//   void lgi(logging::Msg id, const auto&... v) { agentLog->Info(id, v...); }
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/core/result.h"
#include "common/core/text.h"
#include "common/event/format/logformat.h"
#include "common/event/log/log.h"
#include "common/translate/value.h"

namespace logging {

using Level = event::log::Level;

namespace detail {
// The plain integer types (not char or bool), whose text is decimal.
template <typename T>
concept PlainInteger = std::is_same_v<T, short> || std::is_same_v<T, int> || std::is_same_v<T, long> ||
                       std::is_same_v<T, long long> || std::is_same_v<T, unsigned short> ||
                       std::is_same_v<T, unsigned> || std::is_same_v<T, unsigned long> ||
                       std::is_same_v<T, unsigned long long>;
}  // namespace detail

// A message parameter value, held in its default text form (numbers in
// decimal, texts as they are, other values as they print with %v).
class Value {
 public:
  template <typename T>
  Value(const T& v) : text_(TextOf(v)) {  // implicit by design
    // Kept with its type where the catalogs can use it (printf in a text).
    if constexpr (std::is_constructible_v<translate::Value, const T&>) {
      value_ = translate::Value(v);
    } else {
      value_ = translate::Value(text_);
    }
  }
  Value(std::string v) : text_(std::move(v)), value_(text_) {}
  Value(const char* v) : text_(v ? v : ""), value_(text_) {}
  Value(std::string_view v) : text_(v), value_(text_) {}

  // The default text form, as recorded in the payload's parameters.
  const std::string& text() const { return text_; }
  // The value as the message catalogs see it.
  const translate::Value& value() const { return value_; }

  // Both forms handed over, for the one place that keeps them.
  std::string&& TakeText() && { return std::move(text_); }
  translate::Value&& TakeValue() && { return std::move(value_); }

 private:
  // Plain integers are the commonest parameters; their text is decimal.
  template <typename T>
  static std::string TextOf(const T& v) {
    if constexpr (detail::PlainInteger<T>) {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, end);
    } else {
      return core::TextOf(v);
    }
  }

  std::string text_;
  translate::Value value_;
};

// Named message parameters.
using P = std::map<std::string, Value>;

namespace pairsdetail {
inline void add(P&) {}
template <typename K>
void add(P&, const K&) {}  // a name without a value is dropped
template <typename K, typename V, typename... R>
void add(P& p, const K& k, const V& v, const R&... rest) {
  p.insert_or_assign(Value(k).text(), Value(v));
  add(p, rest...);
}
}  // namespace pairsdetail

// Named parameters from alternating names and values, as the front ends'
// log calls take them: Pairs("cnt", 87, "file") holds only cnt (a last
// name without a value is dropped); a later pair with a name already
// present replaces the earlier value.
template <typename... A>
P Pairs(const A&... kv) {
  P p;
  pairsdetail::add(p, kv...);
  return p;
}

// A message id (or, for Debugf, a format) together with the place in the
// program that logged it. It refers to its text, so it is meant to be passed
// down the call, not kept.
struct Msg {
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t ? t : ""), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l, bool) : text(t), loc(l) {}
  // A message with a place chosen by the caller.
  static Msg At(std::string_view t, std::source_location l) { return Msg(t, l, true); }

  std::string_view text;
  std::source_location loc;
};

// Counters of one logger, returned by value.
struct LoggerMetrics {
  std::int64_t SuccessCount = 0;  // messages every handler took
  std::int64_t FailureCount = 0;  // messages at least one handler refused
  std::int64_t DebugCount = 0;
  std::int64_t InfoCount = 0;
  std::int64_t WarnCount = 0;
  std::int64_t ErrorCount = 0;
  std::int64_t FatalCount = 0;
};

// Receives every payload of the loggers it is attached to.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual core::Result<void> Log(const event::log::Payload& p) = 0;
};

// Where a WriterHandler writes. Each Write is one record and should reach
// the destination in one piece.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Result<void> Write(std::string_view text) = 0;
};

// Writes to a file descriptor with write(2), retrying short writes. With
// `owned` the descriptor is closed when the writer goes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  core::Result<void> Write(std::string_view text) override;

 private:
  int fd_;
  bool owned_;
};

// Writes to a stream that must stay alive while the writer is in use.
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  core::Result<void> Write(std::string_view text) override;

 private:
  std::ostream& out_;
};

// Renders each payload with `Formatter`, appends a line feed and writes the
// text to `Writer` in one write, under a lock of its own, so several loggers
// may share one handler without interleaving lines. The formatter must
// outlive the handler (registry entries live for the whole process).
class WriterHandler final : public Handler {
 public:
  WriterHandler(std::shared_ptr<Writer> writer, const event::format::LogFormatter* formatter)
      : writer_(std::move(writer)), formatter_(formatter) {}

  core::Result<void> Log(const event::log::Payload& p) override;

  const std::shared_ptr<Writer>& writer() const { return writer_; }
  const event::format::LogFormatter* formatter() const { return formatter_; }

 private:
  // A buffer grown past this by an unusually long record is given back.
  static constexpr std::size_t kKeptLineCapacity = 64 * 1024;

  const std::shared_ptr<Writer> writer_;
  const event::format::LogFormatter* const formatter_;
  std::mutex mu_;
  std::string line_;  // guarded by mu_
};

// The log formatter named `name` in the log registry, or "file" when no entry
// has that exact name.
const event::format::LogFormatter* LogFormatterNamed(std::string_view name);

namespace detail {

// Takes the parameters of one message, in the two forms it needs: texts
// for the payload, typed values for the catalogs.
class ParamSink {
 public:
  // `text` is only read during the call.
  virtual void Put(std::string_view key, std::string_view text, translate::Value&& value) = 0;
  // The commonest kinds, whose typed value follows from the text or is a
  // plain number, so no translate::Value is made for them on the way.
  virtual void PutText(std::string_view key, std::string_view text) = 0;
  virtual void PutSigned(std::string_view key, std::string_view text, std::int64_t value) = 0;
  virtual void PutUnsigned(std::string_view key, std::string_view text, std::uint64_t value) = 0;
  void Put(std::string_view key, const Value& v) { Put(key, v.text(), translate::Value(v.value())); }
  // The parameter at `position`, named p1, p2, ...; the commonest kinds
  // (integers and texts) go in without a Value of their own in between.
  template <typename T>
  void PutAt(int position, const T& v) {
    char key[16] = {'p'};
    auto [keyEnd, keyEc] = std::to_chars(key + 1, key + sizeof key, position);
    const std::string_view name(key, static_cast<std::size_t>(keyEnd - key));
    if constexpr (detail::PlainInteger<T>) {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      const std::string_view text(buf, static_cast<std::size_t>(end - buf));
      if constexpr (std::is_signed_v<T>) {
        PutSigned(name, text, v);
      } else {
        PutUnsigned(name, text, v);
      }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      PutText(name, v);
    } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
      PutText(name, std::string_view(v));
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      PutText(name, v != nullptr ? std::string_view(v) : std::string_view());
    } else {
      Value value(v);
      Put(name, value.text(), std::move(value).TakeValue());
    }
  }

 protected:
  ~ParamSink() = default;
};
// The storage a record is built in, kept per thread.
struct Scratch;

// Calls the sink with each parameter; refers to the caller's values.
struct Fill {
  const void* ctx;
  void (*call)(const void* ctx, ParamSink& sink);
};

}  // namespace detail

class Logger {
 public:
  // Use New(); public for make_shared.
  explicit Logger(std::string source);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Switches; both may change while other threads log.
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }

  // Written as the source of every payload.
  const std::string& Source() const { return source_; }

  // The handlers, called in list order for every message.
  std::vector<std::shared_ptr<Handler>> Handlers() const;
  void SetHandlers(std::vector<std::shared_ptr<Handler>> handlers);
  void AddHandler(std::shared_ptr<Handler> handler);

  // True when enabled and `l` is at least the logger's level.
  bool IsLogging(Level l) const {
    return Enabled() && l >= GetLevel();
  }

  // A copy of the counters.
  LoggerMetrics Metrics() const;

  // Level methods. The plain forms name their values p1, p2, ... in order;
  // the X forms take the parameters by name; Debugf formats printf-style
  // and logs the text as the message id. Fatal and FatalX only log.
  template <typename... A>
  void Debug(Msg id, const A&... v) { if (IsLogging(Level::debug)) LogArgs(Level::debug, id, v...); }
  template <typename... A>
  void Debugf(Msg format, const A&... v) {
    if (IsLogging(Level::debug))
      LogParams(Level::debug, Msg(core::Sprintf(format.text, v...), format.loc, true), P{});
  }
  void DebugX(Msg id, const P& p) { if (IsLogging(Level::debug)) LogParams(Level::debug, id, p); }
  template <typename... A>
  void Info(Msg id, const A&... v) { if (IsLogging(Level::info)) LogArgs(Level::info, id, v...); }
  void InfoX(Msg id, const P& p) { if (IsLogging(Level::info)) LogParams(Level::info, id, p); }
  template <typename... A>
  void Warn(Msg id, const A&... v) { if (IsLogging(Level::warn)) LogArgs(Level::warn, id, v...); }
  void WarnX(Msg id, const P& p) { if (IsLogging(Level::warn)) LogParams(Level::warn, id, p); }
  template <typename... A>
  void Error(Msg id, const A&... v) { if (IsLogging(Level::error)) LogArgs(Level::error, id, v...); }
  void ErrorX(Msg id, const P& p) { if (IsLogging(Level::error)) LogParams(Level::error, id, p); }
  template <typename... A>
  void Fatal(Msg id, const A&... v) { if (IsLogging(Level::fatal)) LogArgs(Level::fatal, id, v...); }
  void FatalX(Msg id, const P& p) { if (IsLogging(Level::fatal)) LogParams(Level::fatal, id, p); }

  // Logs at any level with an explicit place, for front ends that choose the
  // level at run time. The gate is tested here too.
  void Log(Level l, Msg id, const P& p) { if (IsLogging(l)) LogParams(l, id, p); }

 private:
  template <typename... A>
  void LogArgs(Level l, const Msg& id, const A&... v) {
    auto fill = [&](detail::ParamSink& sink) {
      int n = 0;
      (sink.PutAt(++n, v), ...);
    };
    using F = decltype(fill);
    Dispatch(l, id, detail::Fill{&fill, [](const void* ctx, detail::ParamSink& sink) { (*static_cast<const F*>(ctx))(sink); }});
  }
  void LogParams(Level l, const Msg& id, const P& p);
  void Dispatch(Level l, const Msg& id, detail::Fill fill);
  void DispatchWith(detail::Scratch& s, Level l, const Msg& id, detail::Fill fill);

  std::atomic<bool> enabled_{true};
  std::atomic<Level> level_{Level::info};
  const std::string source_;
  mutable std::mutex mu_;  // one message built and dispatched at a time; counters
  std::vector<std::shared_ptr<Handler>> handlers_;
  LoggerMetrics metrics_;
};

// A new logger configured from KIV_LOG_ENABLE, KIV_LOG_LEVEL and
// KIV_LOG_FORMAT, with one WriterHandler on standard error.
std::shared_ptr<Logger> New(std::string source);

// The process-wide logger, made on first use with the service id as source.
Logger& Default();

}  // namespace logging
