/*
 * Serves HTTP/1.x with one poll loop and a pool of worker threads. The loop accepts connections,
 * feeds received bytes to each connection's RequestReader and queues finished requests as jobs. A
 * worker runs the handler, sends what the socket takes at once and hands the rest back through the
 * done list, waking the loop by an eventfd. The loop then finishes the reply and either reads the
 * next request or lingers and closes. Connections belong to the loop alone; jobs, done and
 * workersQuit are shared under mu. Calls go Bind, start, then stop.
 */
#include "xm/console/xmhttpwire.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/core/error.h"
#include "common/core/text.h"
#include "common/core/uniquefd.h"

namespace xm {

// --- the request ----------------------------------------------------------------

std::string WireRequest::header(std::string_view name) const {
  // Names compare without regard to case and the first match wins. An absent header and an empty
  // one both give "", so hasHeader is there to tell them apart.
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return "";
}

bool WireRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return true;
  return false;
}

// HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 keeps it just when asked to. "close"
// wins if both words appear.
bool WireRequest::keepAlive() const {
  std::string c = core::ToLower(header("Connection"));
  if (c.find("close") != std::string::npos) return false;
  if (version == "HTTP/1.0") return c.find("keep-alive") != std::string::npos;
  return true;
}

namespace {

// Letters, digits and the punctuation HTTP permits in methods and header names. Blanks and ':' are
// not among them, which is what lets parseHead refuse "Name : value".
bool wireTokenChar(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool wireIsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), wireTokenChar); }

// The end of the line starting at `from` (the index of its '\n'), or npos.
std::size_t wireLineEnd(std::string_view s, std::size_t from) { return s.find('\n', from); }

// Takes off one '\r' at most, so lines ended by "\n" and by "\r\n" read alike.
std::string_view wireWithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The longest request line taken.
constexpr std::size_t kWireMaxRequestLine = 8192;
// The longest chunk-size line (size, extensions) taken.
constexpr std::size_t kWireMaxChunkLine = 1024;

}  // namespace

// Returns the state so that parse can leave with "return fail(...)". The failure is final: feed
// and next both give it back without parsing further.
RequestReader::State RequestReader::fail(int status) {
  failStatus_ = status;
  state_ = State::kFail;
  return state_;
}

// Hands the flag out once, so the interim 100 reply is sent at most once for a request.
bool RequestReader::takeContinue() {
  bool c = continue_;
  continue_ = false;
  return c;
}

// Bytes given after a request is done or has failed are not kept, so a caller must stop reading
// until next() has been called. The server does so by receiving only in kReading.
RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::kMore) return state_;
  // Consumed bytes are cut off only once they make up half the buffer, which spares moving the
  // remainder on every small read.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
  return parse();
}

// Bytes behind the finished request stay in the buffer and are parsed at once, since a client may
// send several requests without waiting. The result can therefore be kDone with no new input.
RequestReader::State RequestReader::next() {
  if (state_ == State::kFail) return state_;
  buf_.erase(0, pos_);
  pos_ = 0;
  req_ = WireRequest();
  phase_ = Phase::kHead;
  state_ = State::kMore;
  started_ = false;
  continue_ = false;
  remaining_ = 0;
  return parse();
}

bool RequestReader::parseHead(std::string_view head) {
  std::size_t nl = head.find('\n');
  std::string_view line = wireWithoutCR(head.substr(0, nl));
  std::size_t sp1 = line.find(' ');
  // The guard matters: npos + 1 is 0, so an unguarded second search would start again at the front
  // of the line.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are allowed. "GET /a b HTTP/1.1" has three and is refused rather than
  // guessed at.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  req_.method = std::string(line.substr(0, sp1));
  req_.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req_.version = std::string(line.substr(sp2 + 1));
  if (!wireIsToken(req_.method) || req_.target.empty() || (req_.version != "HTTP/1.1" && req_.version != "HTTP/1.0"))
    return false;
  // Control characters, blanks and DEL are refused in the target; bytes from 128 up pass.
  for (char ch : req_.target)
    if (static_cast<unsigned char>(ch) <= 32 || ch == 127) return false;
  // A head without a newline is a request line alone, so the header loop has nothing to do.
  std::size_t at = nl == std::string_view::npos ? head.size() : nl + 1;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = wireWithoutCR(head.substr(at, end - at));
    at = end + 1;
    if (h.empty()) continue;
    std::size_t colon = h.find(':');
    // A folded line or a name with blanks around it is refused: it is
    // read differently by different readers.
    if (colon == std::string_view::npos || !wireIsToken(h.substr(0, colon))) return false;
    std::string value = core::TrimSpace(h.substr(colon + 1));
    for (char ch : value)
      if (ch == '\0' || ch == '\r' || ch == '\n') return false;
    req_.headers.emplace_back(std::string(h.substr(0, colon)), std::move(value));
  }
  return true;
}

// Runs the phases over the buffer until a request is complete, has failed or needs more bytes.
// pos_ moves past a piece once it has been taken, so a return with kMore can be resumed by the
// next feed at the same phase. A head still incomplete is scanned again from its start.
RequestReader::State RequestReader::parse() {
  for (;;) {
    std::string_view s(buf_);
    switch (phase_) {
      case Phase::kHead: {
        // Blank lines before a request are allowed and skipped.
        while (pos_ < s.size() && (s[pos_] == '\r' || s[pos_] == '\n') && !started_) ++pos_;
        // From the first byte that is no line end, a request counts as begun. The loop relies on
        // this to tell a late request, which gets a 408, from an idle connection, which is just
        // closed.
        if (pos_ < s.size()) started_ = true;
        std::size_t lineAt = s.find('\n', pos_);
        // Without a newline yet, everything buffered counts as the line, so an endless request
        // line is refused before it ends.
        if ((lineAt == std::string_view::npos ? s.size() : lineAt) - pos_ > kWireMaxRequestLine) return fail(414);
        std::size_t end = std::string_view::npos, bodyAt = 0;
        // Looks for a newline followed directly by an empty line. In "GET / HTTP/1.1\r\n\r\n" the
        // newline at 15 is followed by "\r\n", so end is 15 and the body starts at 18.
        for (std::size_t at = pos_; (at = s.find('\n', at)) != std::string_view::npos; ++at) {
          std::size_t next = at + 1;
          if (next < s.size() && s[next] == '\n') {
            end = at, bodyAt = next + 1;
            break;
          }
          if (next + 1 < s.size() && s[next] == '\r' && s[next + 1] == '\n') {
            end = at, bodyAt = next + 2;
            break;
          }
          // Looking further is pointless: the buffer already holds more than maxHead bytes, so the
          // check below answers 431.
          if (next - pos_ > limits_.maxHead) break;
        }
        if (end == std::string_view::npos) {
          if (s.size() - pos_ > limits_.maxHead) return fail(431);
          return State::kMore;
        }
        if (end - pos_ > limits_.maxHead) return fail(431);
        if (!parseHead(s.substr(pos_, end - pos_))) return fail(400);
        pos_ = bodyAt;
        // Framing: chunked or a length, never both.
        int teCount = 0, clCount = 0;
        std::string te, cl;
        for (const auto& [k, v] : req_.headers) {
          if (core::EqualFold(k, "Transfer-Encoding")) ++teCount, te = core::ToLower(v);
          if (core::EqualFold(k, "Content-Length")) {
            // Repeated lengths are accepted if their text is the same; differing ones would leave
            // the end of the body open to doubt.
            if (clCount++ > 0 && v != cl) return fail(400);
            cl = v;
          }
        }
        if (teCount > 0) {
          if (clCount > 0 || teCount > 1 || req_.version != "HTTP/1.1") return fail(400);
          if (te != "chunked") return fail(501);
          phase_ = Phase::kChunkSize;
        } else if (clCount > 0) {
          // Digits only, so signs and lists are refused. 18 digits stay below 10^18, which fits 64
          // bits, so stoull cannot overflow and throw.
          if (cl.empty() || cl.size() > 18 || !std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(400);
          std::size_t n = std::stoull(cl);
          if (n > limits_.maxBody) return fail(413);
          remaining_ = n;
          phase_ = Phase::kLength;
        } else {
          // Neither header means no body, so the request ends with its head.
          state_ = State::kDone;
          return state_;
        }
        // Set before the body is looked at; the body phases clear it again if the body is already
        // there, because the client then no longer waits for leave to send.
        continue_ = core::EqualFold(req_.header("Expect"), "100-continue") && req_.version == "HTTP/1.1";
        continue;
      }
      // Takes what has arrived and keeps the rest of the count for the next feed. A length of 0
      // finishes at once.
      case Phase::kLength: {
        std::size_t take = std::min(remaining_, s.size() - pos_);
        req_.body.append(s.substr(pos_, take));
        pos_ += take;
        remaining_ -= take;
        if (remaining_ > 0) return State::kMore;
        continue_ = false;
        state_ = State::kDone;
        return state_;
      }
      case Phase::kChunkSize: {
        std::size_t end = wireLineEnd(s, pos_);
        if (end == std::string_view::npos) {
          if (s.size() - pos_ > kWireMaxChunkLine) return fail(400);
          return State::kMore;
        }
        if (end - pos_ > kWireMaxChunkLine) return fail(400);
        std::string_view line = wireWithoutCR(s.substr(pos_, end - pos_));
        // Extensions are dropped: "1A;x=y" leaves "1A", which is 26 bytes.
        line = line.substr(0, line.find(';'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty() || line.size() > 16) return fail(400);
        std::size_t n = 0;
        for (char ch : line) {
          int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
          if (d < 0) return fail(400);
          // Checked before multiplying, so n cannot overflow. With maxBody 1000 the bound is 63: a
          // larger n fails here, while 63 can still grow to at most 1023, which the exact check
          // below catches.
          if (n > (limits_.maxBody + 1) / 16 + 1) return fail(413);
          n = n * 16 + static_cast<std::size_t>(d);
        }
        pos_ = end + 1;
        // A chunk of size 0 ends the body; what follows are trailer lines up to an empty one.
        if (n == 0) {
          phase_ = Phase::kTrailer;
          remaining_ = 0;  // bytes of trailer lines seen
          continue;
        }
        // The body never exceeds maxBody, so the subtraction cannot wrap. The limit holds for the
        // sum of the chunks, not for each.
        if (n > limits_.maxBody - req_.body.size()) return fail(413);
        remaining_ = n;
        phase_ = Phase::kChunkData;
        continue;
      }
      case Phase::kChunkData: {
        continue_ = false;
        std::size_t take = std::min(remaining_, s.size() - pos_);
        req_.body.append(s.substr(pos_, take));
        pos_ += take;
        remaining_ -= take;
        if (remaining_ > 0) return State::kMore;
        phase_ = Phase::kChunkEnd;
        continue;
      }
      // The line end after a chunk's data is not part of its size. A lone '\r' at the end of the
      // buffer waits for its partner instead of failing.
      case Phase::kChunkEnd: {
        if (s.size() - pos_ < 1) return State::kMore;
        if (s[pos_] == '\n') {
          ++pos_;
        } else if (s[pos_] == '\r') {
          if (s.size() - pos_ < 2) return State::kMore;
          if (s[pos_ + 1] != '\n') return fail(400);
          pos_ += 2;
        } else {
          return fail(400);
        }
        phase_ = Phase::kChunkSize;
        continue;
      }
      case Phase::kTrailer: {
        std::size_t end = wireLineEnd(s, pos_);
        if (end == std::string_view::npos) {
          if (remaining_ + (s.size() - pos_) > limits_.maxHead) return fail(431);
          return State::kMore;
        }
        std::string_view line = wireWithoutCR(s.substr(pos_, end - pos_));
        // Adds up across lines, so many short trailers meet the same limit as one long one.
        remaining_ += end + 1 - pos_;
        pos_ = end + 1;
        if (remaining_ > limits_.maxHead) return fail(431);
        if (!line.empty()) continue;  // trailer fields are read and dropped
        continue_ = false;
        state_ = State::kDone;
        return state_;
      }
    }
  }
}

// --- the reply ------------------------------------------------------------------

namespace {

// Clients go by the number; a status without an entry here is sent as "Unknown".
std::string_view wireReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace

// The length counts the body and the shared piece, so this must be called while the reply still
// holds both. It is also the full length for HEAD, whose body is then left out.
std::string replyHead(const WireReply& reply, bool keepAlive) {
  std::string o = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(wireReason(reply.status)) + "\r\n";
  for (const auto& [k, v] : reply.headers) o += k + ": " + v + "\r\n";
  o += "Content-Length: " + std::to_string(reply.body.size() + (reply.insert ? reply.insert->size() : 0)) + "\r\n";
  o += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return o;
}

// Joins the whole reply into one string: body "abcd" with "XY" inserted at 2 gives "abXYcd".
// insertAt must not lie beyond the body, or substr throws.
std::string replyBytes(const WireReply& reply, bool keepAlive, bool head) {
  std::string o = replyHead(reply, keepAlive);
  if (head) return o;
  if (!reply.insert) return o + reply.body;
  const std::string_view body(reply.body);
  return o.append(body.substr(0, reply.insertAt)).append(*reply.insert).append(body.substr(reply.insertAt));
}

// --- the server -----------------------------------------------------------------

namespace {

using WireClock = std::chrono::steady_clock;

// After an error reply the rest of what the client sends is read and
// dropped for a while, so that its own sending does not reset the
// connection before it has read the reply.
constexpr std::chrono::milliseconds kWireLingerTime{2000};
constexpr std::size_t kWireLingerBytes = std::size_t(4) << 20;
constexpr std::size_t kWireReadSize = 64 * 1024;

// The iovecs of what is left of a reply from `sent` on: its head, then its
// body's pieces in order (before the shared one, it, after it); their count.
std::size_t replyPieces(const std::string& head, const std::string& body, const std::string* insert,
                        std::size_t insertAt, std::size_t sent, iovec (&iov)[4]) {
  std::size_t parts = 0;
  if (sent < head.size()) iov[parts++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
  // What is left of `sent` after the head, to be used up piece by piece. With a head of 100, a
  // body of 50 split at 20, an insert of 30 and 130 sent, it is 30: the first 20 are skipped, the
  // insert goes on from its byte 10, then the last 30 follow.
  std::size_t from = sent - std::min(sent, head.size());
  const std::string_view b(body);
  const std::string_view ins = insert != nullptr ? std::string_view(*insert) : std::string_view();
  const std::size_t at = insert != nullptr ? std::min(insertAt, b.size()) : b.size();
  // Empty or finished pieces get no entry, so with the head there are at most four, the size of
  // iov. The const_cast is there because iovec has no const form; sendmsg only reads.
  for (std::string_view piece : {b.substr(0, at), ins, b.substr(at)}) {
    if (from < piece.size()) iov[parts++] = {const_cast<char*>(piece.data()) + from, piece.size() - from};
    from -= std::min(from, piece.size());
  }
  return parts;
}

struct WireConn {
  // Shared with a worker that writes the connection's reply itself; the
  // descriptor stays open until both are done with it.
  std::shared_ptr<const core::UniqueFd> fd;
  // Jobs and results name a connection by this number, not by pointer, since it may be gone when
  // the result comes.
  std::uint64_t id = 0;
  std::string addr;
  int port = 0;
  RequestReader reader;
  enum class St { kReading, kWorking, kWriting, kLinger } st = St::kReading;
  // The first two bound the reading of a request; writeDeadline bounds the reply and, set anew,
  // the lingering.
  WireClock::time_point headDeadline, requestDeadline, writeDeadline;
  std::string out;
  std::size_t outPos = 0;
  // A reply's body, sent after `out` in the same calls instead of being
  // copied behind its head, with its shared piece at insertAt; bodyPos
  // counts the bytes of both.
  std::string body;
  std::shared_ptr<const std::string> insert;
  std::size_t insertAt = 0;
  std::size_t bodyPos = 0;
  std::size_t bodySize() const { return body.size() + (insert ? insert->size() : 0); }
  // True until writeSome has sent and cleared everything, including an interim 100 reply that
  // waits in `out`.
  bool pending() const { return !out.empty() || !body.empty() || insert; }
  bool closeAfter = false;
  std::size_t lingered = 0;
  std::function<void()> afterSent;
  explicit WireConn(WireLimits l) : reader(l) {}
};

}  // namespace

namespace {

// Passes from the loop to one worker. The request is moved in, so the worker shares no request
// data with the loop.
struct WireJob {
  std::uint64_t id = 0;
  WireRequest req;
  // The connection, when nothing of it waits to be written before the
  // reply: the worker then sends what the socket takes at once.
  std::shared_ptr<const core::UniqueFd> sock;
};

struct WireDone {
  std::uint64_t id;
  std::string bytes;  // the head, or the whole reply
  std::string body;
  std::shared_ptr<const std::string> insert;
  std::size_t insertAt;
  bool close;
  std::function<void()> afterSent;
  std::size_t sent = 0;  // bytes the worker has already written
};

}  // namespace

// Holds everything the threads touch, at one fixed address on the heap. It must outlive the loop
// and the workers, which use it through a raw pointer.
struct WireServer::Impl {
  WireLimits limits;
  Handler handler;
  core::UniqueFd listener;
  core::UniqueFd wake;  // an eventfd: results are ready, or the server is to stop
  std::thread loop;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};
  // Tells a stop() by the owner from a loop that ended by itself, the case in which onSelfStop is
  // to run.
  std::atomic<bool> stoppedFromOutside{false};
  // Read by the loop thread without a lock, so it has to be set before start().
  std::function<void()> onSelfStop;

  std::mutex mu;
  std::condition_variable jobsCv;
  std::deque<WireJob> jobs;       // guarded by mu
  std::vector<WireDone> done;     // guarded by mu
  bool workersQuit = false;   // guarded by mu

  std::unordered_map<std::uint64_t, std::unique_ptr<WireConn>> conns;  // the loop's own
  std::uint64_t nextId = 1;
  WireClock::time_point acceptPausedUntil{};

  // The eventfd adds up its writes, so several signals may be seen as one; the reader must take
  // all results each time. A failed write can be ignored: it means the counter is full and the
  // loop is due to wake anyway.
  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  void work() {
    for (;;) {
      WireJob job;
      {
        std::unique_lock<std::mutex> lk(mu);
        // workersQuit is looked at first, so jobs still queued at shutdown are dropped rather than
        // run.
        jobsCv.wait(lk, [&] { return workersQuit || !jobs.empty(); });
        if (workersQuit) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      WireReply reply;
      try {
        // Called without the lock, so a slow handler holds up neither the loop nor the other
        // workers.
        reply = handler(job.req);
      } catch (const std::exception&) {
        // Nothing may leave a worker: the client gets an error instead.
        reply = WireReply();
        reply.status = 500;
        reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        reply.body = "Internal error\n";
        reply.close = true;
      }
      bool keep = job.req.keepAlive() && !reply.close;
      const bool head = job.req.method == "HEAD";
      // The order of the members matters: braces are evaluated from left to right, so replyHead
      // counts the body before the next line moves it away.
      WireDone d{job.id,
                 replyHead(reply, keep),
                 head ? std::string() : std::move(reply.body),
                 head ? nullptr : std::move(reply.insert),
                 reply.insertAt,
                 !keep,
                 std::move(reply.afterSent)};
      // The worker that made the reply writes it while the socket takes it,
      // so that replies go out from several processors instead of all from
      // the loop's; the loop writes the rest and goes on with the connection.
      if (job.sock) {
        iovec iov[4];
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = replyPieces(d.bytes, d.body, d.insert.get(), d.insertAt, 0, iov);
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE for the process. On
        // failure sent stays 0, and the loop tries again and deals with the error.
        ssize_t n = ::sendmsg(job.sock->get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) d.sent = static_cast<std::size_t>(n);
        // Given up before the result is queued, so that the loop, once it drops the connection,
        // closes the socket at once.
        job.sock.reset();
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        done.push_back(std::move(d));
      }
      signal();
    }
  }

  // Both deadlines run from here and are not moved by arriving bytes, so a trickle of input cannot
  // stretch a request. They also limit how long a kept connection may idle.
  void readyForRequest(WireConn& c, WireClock::time_point now) {
    c.st = WireConn::St::kReading;
    c.headDeadline = now + limits.headTime;
    c.requestDeadline = now + limits.requestTime;
  }

  void failReply(WireConn& c, int status, WireClock::time_point now) {
    WireReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(status == 408 ? "Request timeout" : status == 413 ? "Request too large" : status == 414 ? "Request target too long" : "Bad request") + "\n";
    // Appended, because an unsent 100 reply may still be in front of it. The caller has to write
    // it out.
    c.out += replyBytes(r, false, false);
    c.closeAfter = true;
    c.st = WireConn::St::kWriting;
    c.writeDeadline = now + limits.writeTime;
  }

  // Reacts to the reader's state after new bytes; false when the connection is to go.
  void afterRead(WireConn& c, RequestReader::State st, WireClock::time_point now) {
    // Put into `out` first, so that it goes ahead of whatever reply follows. The client may hold
    // its body back until it sees it.
    if (c.reader.takeContinue()) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    if (st == RequestReader::State::kFail) return failReply(c, c.reader.failStatus(), now);
    if (st != RequestReader::State::kDone) return;
    c.st = WireConn::St::kWorking;
    WireRequest req = std::move(c.reader.request());
    req.remoteAddr = c.addr;
    req.remotePort = c.port;
    {
      std::lock_guard<std::mutex> lk(mu);
      // With something still pending the worker gets no socket, as its reply would overtake those
      // bytes.
      jobs.push_back(WireJob{c.id, std::move(req), c.pending() ? nullptr : c.fd});
    }
    jobsCv.notify_one();
  }

  // Reads what is there; false when the connection is to go.
  bool readSome(WireConn& c, WireClock::time_point now) {
    char buf[kWireReadSize];
    // At most four reads of 64 KiB each, so one busy connection cannot starve the others; poll
    // reports what is left again. The state check stops reading once a request is complete.
    for (int rounds = 0; rounds < 4 && c.st == WireConn::St::kReading; ++rounds) {
      ssize_t n = ::recv(c.fd->get(), buf, sizeof buf, 0);
      if (n == 0) return false;
      // No data for now, or an interrupted call, keeps the connection; other errors end it.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      afterRead(c, c.reader.feed(std::string_view(buf, static_cast<std::size_t>(n))), now);
    }
    return true;
  }

  // Input is thrown away until the client closes, an error comes or the byte limit is passed. The
  // time limit is kept by run through writeDeadline.
  bool linger(WireConn& c) {
    char buf[kWireReadSize];
    for (;;) {
      ssize_t n = ::recv(c.fd->get(), buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.lingered += static_cast<std::size_t>(n);
      if (c.lingered > kWireLingerBytes) return false;
    }
  }

  // Writes what is pending; false when the connection is to go.
  bool writeSome(WireConn& c, WireClock::time_point now) {
    while (c.outPos < c.out.size() || c.bodyPos < c.bodySize()) {
      iovec iov[4];
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = replyPieces(c.out, c.body, c.insert.get(), c.insertAt,
                                   c.outPos + c.bodyPos, iov);
      ssize_t n = ::sendmsg(c.fd->get(), &msg, MSG_NOSIGNAL);
      // A full socket is no failure: the positions stay as they are and POLLOUT brings the loop
      // back here.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      auto sent = static_cast<std::size_t>(n);
      // The head goes out first, so sent bytes count for it before the body. If 50 of it are left
      // and 80 were sent, 50 go to outPos and 30 to bodyPos.
      const std::size_t fromOut = std::min(sent, c.out.size() - c.outPos);
      c.outPos += fromOut;
      c.bodyPos += sent - fromOut;
    }
    c.out.clear();
    c.outPos = 0;
    c.body.clear();
    c.insert.reset();
    c.bodyPos = 0;
    // In kReading just an interim 100 reply was sent, so the steps that follow a finished reply
    // must not run.
    if (c.st != WireConn::St::kWriting) return true;
    if (c.afterSent) {
      // Taken out of the connection before the call, so it runs once. It runs on the loop thread
      // and holds up every connection while it does.
      auto f = std::move(c.afterSent);
      c.afterSent = nullptr;
      f();
    }
    if (c.closeAfter) {
      ::shutdown(c.fd->get(), SHUT_WR);
      // The sending side is closed, so the client sees the end of the reply, while its remaining
      // input is still read.
      c.st = WireConn::St::kLinger;
      c.writeDeadline = now + kWireLingerTime;
      return linger(c);
    }
    readyForRequest(c, now);
    // The next request may already be buffered: it then goes straight to a worker. If it is
    // malformed, the error reply is written by one more call, which ends in lingering and so does
    // not recurse again.
    afterRead(c, c.reader.next(), now);
    if (c.st == WireConn::St::kWriting) return writeSome(c, now);
    return true;
  }

  void acceptSome(WireClock::time_point now) {
    // Takes waiting connections until none is left or the limit is reached; further ones wait in
    // the kernel's backlog. The sockets must be non-blocking, since one thread serves them all.
    while (conns.size() < limits.maxConnections) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the pending connection stays in the backlog
        // and would wake the loop at once, again and again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          acceptPausedUntil = now + std::chrono::milliseconds(100);
        return;
      }
      auto c = std::make_unique<WireConn>(limits);
      c->fd = std::make_shared<const core::UniqueFd>(fd);
      // Numbers are not used again, unlike descriptors, so a late result cannot reach a newer
      // connection.
      c->id = nextId++;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        c->port = ntohs(a->sin_port);
      } else if (sa.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        c->port = ntohs(a->sin6_port);
      }
      c->addr = text;
      // Small replies go out at once instead of waiting for earlier data to be acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      readyForRequest(*c, now);
      conns.emplace(c->id, std::move(c));
    }
  }

  void takeResults(WireClock::time_point now, std::vector<std::uint64_t>& gone) {
    std::vector<WireDone> ready;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Swapped out under the lock and worked through without it, so workers can go on queueing
      // results while the loop writes.
      ready.swap(done);
    }
    for (WireDone& d : ready) {
      auto it = conns.find(d.id);
      if (it == conns.end()) continue;
      WireConn& c = *it->second;
      // `out` is not empty if a 100 reply was never sent; the reply has to follow it.
      if (c.out.empty()) c.out = std::move(d.bytes);
      else c.out += d.bytes;
      c.body = std::move(d.body);
      c.insert = std::move(d.insert);
      c.insertAt = d.insertAt;
      c.bodyPos = 0;
      c.closeAfter = d.close;
      c.afterSent = std::move(d.afterSent);
      // What the worker wrote (only to a connection with nothing pending
      // before the reply): the head first, then the body.
      if (d.sent > 0) {
        // With a head of 200 bytes and 250 sent, outPos becomes 200 and bodyPos 50.
        c.outPos = std::min(d.sent, c.out.size());
        c.bodyPos = d.sent - c.outPos;
      }
      c.st = WireConn::St::kWriting;
      c.writeDeadline = now + limits.writeTime;
      // Tried at once without waiting for poll. If the worker sent everything, this just runs the
      // steps after a reply.
      if (!writeSome(c, now)) gone.push_back(d.id);
    }
  }

  // Each pass builds the poll set, waits until an event or the nearest deadline, takes results,
  // accepts, serves the ready connections, checks deadlines and at last erases those in `gone`.
  void run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids, gone;
    while (!stopping.load()) {
      auto now = WireClock::now();
      fds.clear();
      ids.clear();
      fds.push_back({wake.get(), POLLIN, 0});
      const bool accepting = conns.size() < limits.maxConnections && now >= acceptPausedUntil;
      // Stays in the set with no events while accepting is paused, so that connections keep
      // starting at index 2, as ids[i - 2] expects.
      fds.push_back({listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      WireClock::time_point soonest = now < acceptPausedUntil ? acceptPausedUntil : WireClock::time_point::max();
      for (auto& [id, cp] : conns) {
        WireConn& c = *cp;
        short ev = 0;
        switch (c.st) {
          case WireConn::St::kReading:
            ev = POLLIN;
            if (c.pending()) ev |= POLLOUT;
            soonest = std::min(soonest, c.reader.state() == RequestReader::State::kMore && !c.reader.headRead()
                                            ? std::min(c.headDeadline, c.requestDeadline)
                                            : c.requestDeadline);
            break;
          case WireConn::St::kWriting:
            ev = POLLOUT;
            soonest = std::min(soonest, c.writeDeadline);
            break;
          case WireConn::St::kLinger:
            ev = POLLIN;
            soonest = std::min(soonest, c.writeDeadline);
            break;
          case WireConn::St::kWorking:
            // Left out of the set, not just given no events: poll reports a hang-up regardless and
            // would wake the loop over and over. A running handler has no deadline here.
            continue;
        }
        fds.push_back({c.fd->get(), ev, 0});
        ids.push_back(id);
      }
      int timeout = -1;
      if (soonest != WireClock::time_point::max()) {
        // The cast cuts off fractions, so 0.4 ms left would be a wait of 0 and a busy loop; the
        // added 1 avoids that. The cap of 60 s keeps the value within int and merely causes an
        // extra pass.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      now = WireClock::now();
      gone.clear();
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        // The counter is cleared before the results are taken. A result queued in between signals
        // again, so none is left lying.
        [[maybe_unused]] auto r = ::read(wake.get(), &v, sizeof v);
        if (stopping.load()) break;
        takeResults(now, gone);
      }
      if (fds[1].revents & POLLIN) acceptSome(now);
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = conns.find(ids[i - 2]);
        if (it == conns.end()) continue;
        WireConn& c = *it->second;
        bool keep = true;
        if (c.st == WireConn::St::kLinger) keep = linger(c);
        else if (fds[i].revents & (POLLERR | POLLNVAL)) keep = false;
        else {
          if (keep && (fds[i].revents & POLLOUT)) keep = writeSome(c, now);
          // A hang-up is read too, since data may still be waiting in front of it; recv then
          // reports the end. The state is checked again because writeSome may have changed it.
          if (keep && c.st == WireConn::St::kReading && (fds[i].revents & (POLLIN | POLLHUP))) keep = readSome(c, now);
          // Sends an error reply that readSome has just made without waiting for another pass.
          if (keep && c.st == WireConn::St::kWriting && c.pending()) keep = writeSome(c, now);
        }
        if (!keep) gone.push_back(c.id);
      }
      // Deadlines.
      for (auto& [id, cp] : conns) {
        WireConn& c = *cp;
        if (c.st == WireConn::St::kReading) {
          // The head has a limit of its own, which no longer counts once it has been read.
          bool late = now >= c.requestDeadline || (!c.reader.headRead() && now >= c.headDeadline);
          if (!late) continue;
          if (!c.reader.started()) {
            gone.push_back(id);  // an idle kept connection: just closed
            continue;
          }
          failReply(c, 408, now);
          if (!writeSome(c, now)) gone.push_back(id);
        } else if ((c.st == WireConn::St::kWriting || c.st == WireConn::St::kLinger) && now >= c.writeDeadline) {
          gone.push_back(id);
        }
      }
      // Erased only now, as the loops above still walk or look up the map. An id may be listed
      // twice; the second erase does nothing.
      for (std::uint64_t id : gone) conns.erase(id);
    }
    // Replies not fully written are lost here. A descriptor still held by a worker closes when
    // that worker lets go of it.
    conns.clear();
    listener = core::UniqueFd();
    // Runs on the loop thread, so the callback must not call stop(), which joins this very thread.
    if (!stoppedFromOutside.load() && onSelfStop) onSelfStop();
  }

};

// Opens everything that can fail before a thread exists, so an error comes back as a plain result.
// Clients can already connect on return and wait in the backlog until start().
core::Result<std::unique_ptr<WireServer>> WireServer::Bind(const std::string& address, int port, WireLimits limits,
                                                           Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->handler = std::move(handler);
  const std::string where = core::Sprintf("tcp %s:%d", address, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list); rc != 0 || list == nullptr)
    return core::Error::New("listen " + where + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  // Uses the first address the lookup gave; the others are not tried.
  core::UniqueFd fd(::socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return core::OSError("listen", where, errno);
  // Lets a restarted server bind while old connections of the port are still in their closing
  // wait.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0) return core::OSError("listen", where, errno);
  if (::listen(fd.get(), 128) != 0) return core::OSError("listen", where, errno);
  // Non-blocking, so a read or write of it cannot hang a thread.
  core::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return core::OSError("eventfd", where, errno);
  impl->listener = std::move(fd);
  impl->wake = std::move(wake);
  return std::unique_ptr<WireServer>(new WireServer(std::move(impl)));
}

WireServer::WireServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads must be joined first: destroying a std::thread that is still joinable ends the
// process.
WireServer::~WireServer() { stop(); }

void WireServer::onSelfStop(std::function<void()> f) { impl_->onSelfStop = std::move(f); }

// Asks the socket, since binding to port 0 lets the system choose one. Returns 0 if the socket has
// no address to give.
int WireServer::port() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

void WireServer::start() {
  Impl* i = impl_.get();
  // At least one worker runs even with a limit of 0, or no request would be answered. start() may
  // be called once only, as assigning to a running std::thread ends the process.
  for (std::size_t k = 0; k < std::max<std::size_t>(1, i->limits.workers); ++k)
    i->workers.emplace_back([i] { i->work(); });
  i->loop = std::thread([i] { i->run(); });
}

// Does not wait, so it may be called from the loop or a worker, such as in afterSent. The flag is
// set before the signal, or the woken loop could miss it.
void WireServer::requestStop() {
  impl_->stopping = true;
  impl_->signal();
}

void WireServer::stop() {
  if (!impl_) return;
  // Set before the loop is asked to end, so that it does not take this for a stop of its own.
  impl_->stoppedFromOutside = true;
  requestStop();
  // The loop is joined first, so no new jobs come while the workers end. A worker in a handler
  // finishes it, but its result is no longer sent by the loop.
  if (impl_->loop.joinable()) impl_->loop.join();
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Changed under mu, or a worker that has just checked it could begin to wait after the notify
    // and never wake.
    impl_->workersQuit = true;
  }
  impl_->jobsCv.notify_all();
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  // A second stop() then finds nothing to join, as when the destructor follows an explicit call.
  impl_->workers.clear();
}

}  // namespace xm
