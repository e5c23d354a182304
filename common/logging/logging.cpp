#include "common/core/text.h"
#include "common/event/event.h"
#include "common/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/core/error.h"
#include "common/service/identity.h"
#include "common/translate/translate.h"

namespace logging {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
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
  std::string line = formatter_->Format(p);
  line += '\n';
  return writer_->Write(line);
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

void Logger::LogParams(Level l, const Msg& id, const P& p) {
  // Everything that may be slow or reach the network (the default payload
  // properties ask Consul for the node name, the catalogs are consulted)
  // is done before the lock is taken, so a hung Consul never holds up the
  // other threads that log.
  auto payload = event::log::NewPayload();
  payload->Level = l;
  payload->Source = source_;
  for (const auto& [k, v] : p) payload->MessageParameters.emplace(k, v.text());
  translate::Params params;
  for (const auto& [k, v] : p) params.emplace(k, v.value());
  std::string id_text(id.text);
  payload->Message = translate::T(id_text, params);
  if (payload->Message != id_text) payload->MessageKey = id_text;
  if (const char* file = id.loc.file_name(); file != nullptr && *file != '\0' && id.loc.line() > 0) {
    payload->Properties["_sourceFile_"] = BaseName(file);
    payload->Properties["_lineNumber_"] = std::to_string(id.loc.line());
  }

  std::lock_guard<std::mutex> lock(mu_);
  // The time stamp is taken under the lock so that records reach the
  // handlers in time-stamp order.
  payload->TimeStamp = event::TimeStampNow();
  bool failed = false;
  for (const auto& h : handlers_) {
    auto r = h->Log(*payload);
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
