#include "common/event/event.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/consul/consul.h"
#include "common/core/encoding.h"
#include "common/core/env.h"
#include "common/event/decode.h"
#include "common/event/threadcache.h"
#include "common/service/deployment.h"
#include "common/service/identity.h"
#include "common/sysutil/hostname.h"

namespace event {
namespace {

constexpr std::size_t kMaxPropertyKey = 32;

std::mutex& NodeNameMu() {
  static std::mutex mu;
  return mu;
}

NodeNameSource& NodeNameSlot() {
  static NodeNameSource source;  // guarded by NodeNameMu()
  return source;
}

std::pair<std::string, core::Error> DefaultNodeName();

}  // namespace

std::string PropertiesString(const Properties& p) { return JoinEntries(p, "[", ", ", "]"); }

namespace {

// Bumped by every SetNodeNameSource, so cached properties never outlive the
// source they were taken from.
std::atomic<std::uint64_t> nodeSourceGeneration{0};

// The properties as the sources give them now; `settled` is false when the
// node name came with an error (the next call should ask again).
Properties FreshDefaultPayloadProperties(bool* settled) {
  Properties p;
  p["hostname"] = sysutil::Hostname();
  NodeNameSource source;
  {
    std::lock_guard<std::mutex> lock(NodeNameMu());
    source = NodeNameSlot();
  }
  // The query itself runs outside the lock: it may take a while.
  auto [name, err] = source ? source() : DefaultNodeName();
  if (!err || !name.empty()) p["consulNodeName"] = name;
  *settled = !err;
  return p;
}

}  // namespace

void SetNodeNameSource(NodeNameSource source) {
  std::lock_guard<std::mutex> lock(NodeNameMu());
  NodeNameSlot() = std::move(source);
  nodeSourceGeneration.fetch_add(1, std::memory_order_release);
}

const Properties& CachedDefaultPayloadProperties(Properties& spare, std::uint64_t* version) {
  // Every log record and event asks for these. Their sources cache for far
  // longer themselves, so keeping the answer for the rest of the current
  // second (per thread, no lock) changes nothing a reader can see; a new
  // node-name source or a changed environment (KIV_HOSTNAME) is seen at
  // once, and an answer that came with an error is not kept.
  struct Cached {
    bool valid = false;
    std::int64_t sec = 0;
    std::uint64_t generation = 0;
    std::uint64_t environment = 0;
    std::uint64_t version = 0;
    Properties props;
  };
  Cached* cached = ThreadCached<Cached>();
  if (cached == nullptr) {
    bool settled = false;
    spare = FreshDefaultPayloadProperties(&settled);
    if (version != nullptr) *version = 0;
    return spare;
  }
  Cached& c = *cached;
  // The coarse clock is enough to tell the seconds apart and costs less.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const std::int64_t sec = ts.tv_sec;
  const std::uint64_t generation = nodeSourceGeneration.load(std::memory_order_acquire);
  const std::uint64_t environment = core::EnvironmentGeneration();
  if (!c.valid || c.sec != sec || c.generation != generation || c.environment != environment) {
    bool settled = false;
    Properties fresh = FreshDefaultPayloadProperties(&settled);
    // The version moves only when the answer does, so a caller that copied
    // it can keep its copy over the refreshes of every second.
    if (c.version == 0 || fresh != c.props) {
      c.props = std::move(fresh);
      ++c.version;
    }
    c.valid = settled;
    c.sec = sec;
    c.generation = generation;
    c.environment = environment;
  }
  if (version != nullptr) *version = c.version;
  return c.props;
}

Properties DefaultPayloadProperties() {
  Properties spare;
  return CachedDefaultPayloadProperties(spare);
}

bool ValidPropertyKey(std::string_view key) { return key.size() <= kMaxPropertyKey && service::IsValidKey(key); }

core::Result<void> ValidateProperties(const Properties& p) {
  for (const auto& [k, v] : p) {
    if (k.size() > kMaxPropertyKey) {
      return MessageError("common.keyTooLong", {k, std::to_string(kMaxPropertyKey)});
    }
    if (!service::IsValidKey(k)) return MessageError("common.invalidPropertyKey", {k});
  }
  return core::Ok();
}

core::Result<std::string> ZOLEventPayload::MarshalJSON(bool indent) const {
  core::JsonWriter w(indent);
  if (auto r = WriteJSON(w); !r) return r.error();
  return w.TakeFinished();
}

std::int64_t ApplicationPayload::PayloadVersion() const {
  if (!Body.is_array() || Body.size() < 3 || !Body[2].is_object()) return 0;
  auto it = Body[2].find("version");
  if (it == Body[2].end()) return 0;
  std::string text = ValueText(*it);
  if (text.empty()) return 0;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

core::Result<void> ApplicationPayload::WriteJSON(core::JsonWriter& w) const {
  if (!Body.is_object()) {
    return core::Error::New("unsupported application payload: " + ValueText(Body));
  }
  JSONValue body = Body;
  UnJava(body);
  w.Value(body);
  return core::Ok();
}

std::string ApplicationPayload::String() const {
  return "&{Type:" + Type + " Body:" + ValueText(Body) + " mediaType:" + mediaType_ + "}";
}

core::Result<void> ApplicationPayload::UnmarshalJSON(std::string_view text) {
  auto v = core::ParseJson(text);
  if (!v) return v.error();
  Body = std::move(*v);
  return core::Ok();
}

void UnJava(JSONValue& obj) {
  if (!obj.is_object()) return;
  for (auto& [key, value] : obj.items()) {
    if (value.is_array() && value.size() == 2 && value[0].is_string() && !value[1].is_string()) {
      JSONValue inner = std::move(value[1]);
      value = std::move(inner);
    } else if (value.is_object()) {
      UnJava(value);
    }
  }
}

std::string ZOLEvent::RoutingKey() const {
  if (!Payload) return Type;
  std::string key = Payload->RoutingKey();
  if (key.empty()) return Type;
  if (key.rfind("application.", 0) == 0) return key;
  return Type + "." + key;
}

core::Result<void> ZOLEvent::Validate() const {
  if (ID.empty()) return core::Error::New("missing required field: id");
  if (TimeStamp.empty()) return core::Error::New("missing required field: timeStamp");
  if (Type.empty()) return core::Error::New("missing required field: type");
  if (Version != 1 && Version != 2) {
    return core::Error::New("unsupported event version: " + std::to_string(Version));
  }
  return core::Ok();
}

core::Result<void> ZOLEvent::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("version", Version);
  w.Key("id").String(ID);
  w.Key("type").String(Type);
  w.Key("payloadType").String(PayloadType);
  w.Key("timeStamp").String(TimeStamp);
  w.Key("user").String(User);
  w.Member("headers", Headers);
  w.Key("payload");
  if (Payload) {
    if (auto r = Payload->WriteJSON(w); !r) return r.error();
  } else {
    w.Null();
  }
  w.EndObject();
  return core::Ok();
}

core::Result<std::string> ZOLEvent::MarshalJSON(bool indent) const {
  core::JsonWriter w(indent);
  // A typical event with its payload takes one to two kilobytes; room for
  // it up front saves the copies of growing the text.
  w.Reserve(2048);
  if (auto r = WriteJSON(w); !r) return r.error();
  return w.TakeFinished();
}

namespace {

// The kernel's random bytes for the ids of this thread, drawn a page at a
// time instead of one system call per id. The page is wiped in a forked
// child (MADV_WIPEONFORK), where it reads as used up, so a child never hands
// out the ids its parent does; without that guarantee no block is kept.
class RandomBlock {
 public:
  RandomBlock() {
    void* p = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    if (::madvise(p, sizeof(Page), MADV_WIPEONFORK) != 0) {
      ::munmap(p, sizeof(Page));
      return;
    }
    page_ = static_cast<Page*>(p);
  }
  ~RandomBlock() {
    if (page_ != nullptr) ::munmap(page_, sizeof(Page));
  }
  RandomBlock(const RandomBlock&) = delete;
  RandomBlock& operator=(const RandomBlock&) = delete;

  // The next `n` (at most a page's worth) unused bytes into `out`; false
  // when there is no block to take them from.
  bool Take(unsigned char* out, std::size_t n) {
    if (page_ == nullptr) return false;
    if (page_->left < n && !Fill()) return false;
    std::memcpy(out, page_->bytes + sizeof page_->bytes - page_->left, n);
    // Taken bytes are not kept where a later look at the memory finds them.
    std::memset(page_->bytes + sizeof page_->bytes - page_->left, 0, n);
    page_->left -= n;
    return true;
  }

 private:
  struct Page {
    std::size_t left;  // unused bytes at the end of `bytes`; 0 after a fork
    unsigned char bytes[4096 - sizeof(std::size_t)];
  };

  bool Fill() {
    std::size_t done = 0;
    while (done < sizeof page_->bytes) {
      ssize_t r = ::getrandom(page_->bytes + done, sizeof page_->bytes - done, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    page_->left = sizeof page_->bytes;
    return true;
  }

  Page* page_ = nullptr;
};

}  // namespace

std::string NewUUID() {
  std::array<unsigned char, 16> b;
  RandomBlock* block = ThreadCached<RandomBlock>();
  if (block == nullptr || !block->Take(b.data(), b.size())) return core::NewUUID();
  return core::UUIDv4Of(b);
}

const std::string& UserID() {
  static const std::string user = core::UserName(::getuid());
  return user;
}

const std::optional<std::string>& DeploymentID() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    auto info = service::DeploymentInfo();
    if (!info) return std::nullopt;
    return info->DeployID;
  }();
  return id;
}

core::Result<ZOLEvent> New(PayloadPtr payload) {
  ZOLEvent e;
  e.ID = NewUUID();
  e.TimeStamp = TimeStampNow();
  e.Version = 2;
  e.Headers[std::string(kHeaderTenant)] = "provider";
  e.Headers[std::string(kHeaderSource)] = service::ServiceID();
  e.User = UserID();
  if (const auto& id = DeploymentID()) e.Headers[std::string(kHeaderDeploymentID)] = *id;
  if (payload) {
    e.Type = payload->PayloadType();
    e.PayloadType = payload->MediaType();
    e.Headers[std::string(kHeaderContentType)] = std::string(kContentType);
  }
  e.Payload = std::move(payload);
  return e;
}

core::Result<ZOLEvent> NewEvent(PayloadPtr payload) { return New(std::move(payload)); }

void Renew(ZOLEvent& e, PayloadPtr payload) {
  e.ID = NewUUID();
  e.TimeStamp.clear();
  AppendTimeStampNow(e.TimeStamp);
  e.Version = 2;
  e.User = UserID();
  // The headers New sets, in the map's order, walked together with those
  // the envelope has: values assigned in place, entries missing added, any
  // other removed.
  std::pair<std::string_view, std::string_view> want[4];
  std::size_t n = 0;
  want[n++] = {kHeaderTenant, "provider"};
  if (payload) want[n++] = {kHeaderContentType, kContentType};
  if (const auto& id = DeploymentID()) want[n++] = {kHeaderDeploymentID, *id};
  want[n++] = {kHeaderSource, service::ServiceID()};
  auto& h = e.Headers;
  auto it = h.begin();
  for (std::size_t i = 0; it != h.end() || i < n;) {
    if (i < n && (it == h.end() || want[i].first < it->first)) {
      h.emplace_hint(it, want[i].first, want[i].second);
      ++i;
    } else if (i < n && want[i].first == it->first) {
      it->second.assign(want[i].second);
      ++it;
      ++i;
    } else {
      it = h.erase(it);
    }
  }
  if (payload) {
    e.Type = payload->PayloadType();
    e.PayloadType = payload->MediaType();
  } else {
    e.Type.clear();
    e.PayloadType.clear();
  }
  e.Payload = std::move(payload);
}

std::string TimeStamp(const core::Time& t) { return core::FormatEventTime(t); }

namespace {

// The parts of the current second's stamp in the local zone: everything
// before the fraction and the offset after it. Every record and event takes
// a stamp, and the calendar and zone work is the same for a whole second.
// Kept per thread, so no lock; made again when the environment changes,
// since the local zone follows TZ.
struct SecondStamp {
  std::int64_t sec = 0;
  bool valid = false;
  std::uint64_t environment = 0;
  // The parts have the plain event shape, so a stamp made of them with any
  // six fraction digits is one IsEventTimeStamp accepts without reading it.
  bool plain = false;
  std::string head;    // 2018-03-02T15:10:57
  std::string offset;  // -05:00
  // Head, fraction and offset of the last stamp made: within the second
  // only its six digits are written again.
  std::string stamp;
};

bool PlainEventTimeStamp(std::string_view s);

}  // namespace

void AppendTimeStampNow(std::string& out) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  SecondStamp* cached = ThreadCached<SecondStamp>();
  std::optional<SecondStamp> own;
  SecondStamp& c = cached != nullptr ? *cached : own.emplace();
  const std::uint64_t environment = core::EnvironmentGeneration();
  if (!c.valid || c.sec != ts.tv_sec || c.environment != environment) {
    core::Time t = core::Time::FromUnix(ts.tv_sec);
    c.head = t.Format("2006-01-02T15:04:05");
    c.offset = t.Format("-07:00");
    c.sec = ts.tv_sec;
    c.environment = environment;
    c.stamp = c.head + ".000000" + c.offset;
    c.plain = c.head.size() == 19 && c.offset.size() == 6 && PlainEventTimeStamp(c.stamp);
    c.valid = true;
  }
  // Six fraction digits, truncated; three independent pairs.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const auto micros = static_cast<unsigned>(ts.tv_nsec / 1000);
  const unsigned pairs[3] = {micros / 10000, micros / 100 % 100, micros % 100};
  char* frac = c.stamp.data() + c.head.size() + 1;
  for (int i = 0; i < 3; ++i) {
    frac[2 * i] = kPairs[2 * pairs[i]];
    frac[2 * i + 1] = kPairs[2 * pairs[i] + 1];
  }
  out.append(c.stamp);
}

std::string TimeStampNow() {
  std::string out;
  out.reserve(32);
  AppendTimeStampNow(out);
  return out;
}

namespace {

bool Digits(std::string_view s, std::size_t from, std::size_t n, int* v) {
  int x = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  *v = x;
  return true;
}

// True for the common exact shape 2018-03-02T15:10:57.123456-05:00 with
// every field in range; such a text always reads by the event layout.
// Anything else is left to the full reader.
bool PlainEventTimeStamp(std::string_view s) {
  if (s.size() != 32 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.' || (s[26] != '+' && s[26] != '-') || s[29] != ':') {
    return false;
  }
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, frac = 0, oh = 0, om = 0;
  if (!Digits(s, 0, 4, &year) || !Digits(s, 5, 2, &month) || !Digits(s, 8, 2, &day) || !Digits(s, 11, 2, &hour) ||
      !Digits(s, 14, 2, &min) || !Digits(s, 17, 2, &sec) || !Digits(s, 20, 6, &frac) || !Digits(s, 27, 2, &oh) ||
      !Digits(s, 30, 2, &om)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59 || oh > 24 || om > 60) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

namespace {

// True for a stamp of the second this thread stamped last: the formatters
// check the stamps the logger has just made, and those need no reading.
bool StampOfThisSecond(std::string_view s) {
  const SecondStamp* c = ThreadCached<SecondStamp>();
  if (c == nullptr || !c->valid || !c->plain || s.size() != 32) return false;
  if (s == c->stamp) return true;  // the stamp just made: the usual case
  if (s.compare(0, 19, c->head) != 0 || s[19] != '.' || s.compare(26, 6, c->offset) != 0) return false;
  for (std::size_t i = 20; i < 26; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool IsEventTimeStamp(std::string_view text) {
  return StampOfThisSecond(text) || PlainEventTimeStamp(text) ||
         static_cast<bool>(core::ParseTime(core::kEventLayout, text));
}

std::pair<core::Time, core::Error> Time(std::string_view text) {
  auto t = core::ParseTime(core::kRFC3339, text);
  if (!t) return {core::Time::Now(), t.error()};
  return {*t, core::Error()};
}

namespace {

std::pair<std::string, core::Error> DefaultNodeName() {
  return consul::NodeNameAndError();
}

}  // namespace

}  // namespace event
