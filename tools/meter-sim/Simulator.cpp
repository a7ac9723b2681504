// The links of meter-sim on one epoll loop (see Simulator.h).
#include "tools/meter-sim/Simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <queue>
#include <stdexcept>
#include <vector>

namespace metersim {

namespace {

using peer::TBytes;
using peer::TMessage;
using Clock = std::chrono::steady_clock;

// Set once at program start. Printed times count from it, and so does the run's time limit in Run.
const Clock::time_point gStart = Clock::now();
double Elapsed() { return std::chrono::duration<double>(Clock::now() - gStart).count(); }

// Compared only after every whole message has been taken off the stream, so it limits a single
// unfinished message and not a burst of complete ones.
constexpr std::size_t kStreamCap = 64 * 1024;   // bytes of an unfinished message kept per link
constexpr std::size_t kPendingCap = 256 * 1024;  // reply bytes waiting per link; more are dropped
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr std::size_t kConnectionLinesUpTo = 64;  // links; above, connections are only counted

// Kept twice, for gateway links and for 4G links. `dropped` counts replies refused because too
// much was waiting, while `drops` counts planned closings of a link; those also count in `lost`.
struct TCounts {
  unsigned connects = 0, lost = 0, messages = 0, heartbeats = 0, replies = 0, errorReplies = 0, broadcasts = 0,
           unknownMeter = 0, wayMismatch = 0, idMismatch = 0, malformed = 0, silent = 0, downlinkFail = 0,
           dropped = 0, held = 0, drops = 0;
};

// One piece on its way out. `sent` marks how far a partial write got, so the rest goes out from
// there.
struct TChunk {
  Clock::time_point due;
  TBytes bytes;
  std::size_t sent = 0;
};

// One connection slot that lives for the whole run while its sockets come and go. Its index in
// `links` identifies it in the queues and in the epoll data, so the vector must not be reordered
// or shrunk after construction.
struct TLink {
  bool gateway = false;
  std::size_t owner = 0;  // gateway index, or meter index for a 4G link
  int fd = -1;
  std::uint32_t generation = 0;  // changes with every connection, so stale events are recognised
  enum class TState { Idle, Connecting, Up } state = TState::Idle;
  TBytes stream;
  std::deque<TChunk> out;
  // Unsent bytes of `out` only; replies in `held` and `later` do not count until Queue takes them.
  std::size_t pending = 0;
  unsigned failedTries = 0, reconnects = 0;
  bool gaveUp = false;
  std::vector<TBytes> held;                          // a late meter's replies, in order (--late)
  std::multimap<Clock::time_point, TBytes> later;     // a slow meter's replies by due time (--slow-meter)
  double dropEverySeconds = 0;                        // a 4G link closed this often (--drop-every)
  Clock::time_point nextDrop{};
};

// A reminder to look at a link at a given time. Entries are not removed when a link closes;
// FlushDue skips those whose generation no longer matches. The comparison puts the earliest time
// on top of the priority queue.
struct TDue {
  Clock::time_point due;
  std::size_t link;
  std::uint32_t generation;
  bool operator>(const TDue& o) const { return due > o.due; }
};

std::string HexByte(std::uint8_t b) { return peer::HexText(std::array<std::uint8_t, 1>{b}); }

}  // namespace

// Flushed line by line, so that output sent to a pipe or file appears as it happens.
void Say(const std::string& line) {
  std::printf("%9.3f %s\n", Elapsed(), line.c_str());
  std::fflush(stdout);
}

// Everything runs on the thread that calls Run. Connect and FinishConnect bring a link up, Receive
// cuts its stream into messages, OnMessage leads each to an answer, and Send places the reply in
// one of three stores: `out`, `later` or `held`. Flush writes only from `out`, so the other two
// must pass through Queue first. A link that fails goes through Lost or ConnectFailed, which
// either queue another attempt or give it up.
struct TSimulator::TImpl {
  TImpl(TFleet& theFleet, const TRunOptions& o, const volatile std::sig_atomic_t& stopFlag)
      : fleet(theFleet), opt(o), stop(stopFlag), random(o.seed) {
    const auto add = [&](bool gateway, std::size_t owner) {
      TLink l;
      l.gateway = gateway;
      l.owner = owner;
      links.push_back(std::move(l));
    };
    // A port of 0 turns that kind of link off: no slots are made for it at all.
    for (std::size_t g = 0; g < fleet.gateways.size() && o.gatewayPort != 0; ++g) add(true, g);
    for (const std::size_t m : fleet.meters4g) {
      if (o.devicePort == 0) continue;
      add(false, m);
      links.back().dropEverySeconds = fleet.meters[m].dropEverySeconds;
      if (links.back().dropEverySeconds > 0) dropping.push_back(links.size() - 1);
    }
    connectionLines = !o.quiet || links.size() <= kConnectionLinesUpTo;
    if (::inet_pton(AF_INET, o.host.c_str(), &hostAddress) != 1) throw std::invalid_argument("--host: not IPv4: " + o.host);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);  // the last step: nothing throws after it
    if (epoll < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  }
  ~TImpl() {
    for (TLink& l : links) {
      if (l.fd >= 0) ::close(l.fd);
    }
    if (epoll >= 0) ::close(epoll);
  }

  TFleet& fleet;
  TRunOptions opt;
  // A reference to the caller's flag, read once per pass of Run, so it must outlive this object.
  const volatile std::sig_atomic_t& stop;
  TRandom random;
  std::vector<TLink> links;
  int epoll = -1;
  in_addr hostAddress{};
  bool connectionLines = true;
  std::deque<std::pair<Clock::time_point, std::size_t>> connectQueue;  // in time order
  // Allowance for new connections, refilled by StartConnects as time passes; one connection
  // attempt costs 1.
  double connectTokens = 1;
  Clock::time_point tokenTime = Clock::now();
  std::priority_queue<TDue, std::vector<TDue>, std::greater<>> dueQueue;
  TCounts gwCounts, meterCounts;
  std::map<std::string, unsigned> byCommand;
  unsigned up = 0;
  std::vector<std::size_t> dropping;  // the links of --drop-every

  TCounts& CountsOf(const TLink& l) { return l.gateway ? gwCounts : meterCounts; }
  std::string NameOf(const TLink& l) const { return l.gateway ? "gw" : "4g"; }
  std::string WhoOf(const TLink& l) const {
    return l.gateway ? "gw " + fleet.gateways[l.owner].serial : "4g " + fleet.meters[l.owner].sn;
  }
  void Detail(const std::string& line) const {
    if (!opt.quiet) Say(line);
  }
  void Connection(const std::string& line) const {
    if (connectionLines) Say(line);
  }

  // ---- connecting

  void StartConnects(Clock::time_point now) {
    // A rate of 0 is taken as 1 per second, so that connecting never stops altogether.
    const double rate = std::max(1u, opt.connectRate);
    // The allowance grows with elapsed time but is capped at a twentieth of a second's worth, and
    // never below 1. With a rate of 100 the cap is 5: after a long wait at most 5 links connect in
    // one pass, and then one more every 10 ms.
    connectTokens = std::min(std::max(1.0, rate / 20), connectTokens + rate * std::chrono::duration<double>(now - tokenTime).count());
    tokenTime = now;
    while (!connectQueue.empty() && connectQueue.front().first <= now && connectTokens >= 1) {
      const std::size_t i = connectQueue.front().second;
      connectQueue.pop_front();
      connectTokens -= 1;
      Connect(i);
    }
  }

  void Connect(std::size_t i) {
    TLink& l = links[i];
    // A queued attempt is ignored unless the link is idle and still in play, so no second socket
    // can overwrite an open one.
    if (l.gaveUp || l.state != TLink::TState::Idle) return;
    const int port = l.gateway ? opt.gatewayPort : opt.devicePort;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ConnectFailed(i, errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr = hostAddress;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    l.fd = fd;
    // Raised before the epoll registration below, which packs the new value into the event data.
    ++l.generation;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // EINPROGRESS is the normal answer of a non-blocking connect. A connect that succeeds at once
    // takes the same path, since its socket is reported writable straight away.
    if (rc != 0 && errno != EINPROGRESS) {
      // Saved first, because close() may change errno.
      const int err = errno;
      CloseFd(l);
      return ConnectFailed(i, err);
    }
    l.state = TLink::TState::Connecting;
    epoll_event ev{};
    // Writability is how the system reports that a pending connect has ended, whether well or
    // badly.
    ev.events = EPOLLOUT;
    // Generation in the upper 32 bits, link index in the lower: generation 3 of link 5 gives
    // 0x0000000300000005. Run takes it apart the same way.
    ev.data.u64 = (static_cast<std::uint64_t>(l.generation) << 32) | i;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      CloseFd(l);
      return ConnectFailed(i, err);
    }
  }

  // Expects the socket to be closed already. Failures are counted in a row, as FinishConnect sets
  // the count back to 0: with `connectTries` at 3, two failures are each followed by a pause and
  // the third ends the link for good.
  void ConnectFailed(std::size_t i, int err) {
    TLink& l = links[i];
    l.state = TLink::TState::Idle;
    if (++l.failedTries >= opt.connectTries) {
      l.gaveUp = true;
      Say(WhoOf(l) + " cannot connect to port " + std::to_string(l.gateway ? opt.gatewayPort : opt.devicePort) +
          ": " + std::strerror(err) + "; giving up");
      return;
    }
    connectQueue.emplace_back(Clock::now() + kRetryPause, i);
  }

  void FinishConnect(std::size_t i) {
    TLink& l = links[i];
    int err = 0;
    socklen_t len = sizeof err;
    // The event alone does not tell success from failure; SO_ERROR holds the outcome of the
    // connect.
    if (::getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      CloseFd(l);
      return ConnectFailed(i, err);
    }
    epoll_event ev{};
    // Interest in writability ends here. An idle socket is nearly always writable, so keeping it
    // would wake the loop without pause. Flush finds out about room by trying.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = (static_cast<std::uint64_t>(l.generation) << 32) | i;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, l.fd, &ev);
    // Set before the registration is sent, because Lost lowers `up` only for a link in this state,
    // and `up` is raised just below.
    l.state = TLink::TState::Up;
    l.failedTries = 0;
    if (l.dropEverySeconds > 0) {
      l.nextDrop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(l.dropEverySeconds));
    }
    l.stream.clear();
    ++up;
    ++CountsOf(l).connects;
    // The registration goes alone and whole in the first write, as a device sends it right after
    // connecting: the service takes a registration as the bytes it holds, so it is never split.
    TBytes registration;
    std::string shown;
    if (l.gateway) {
      const TGateway& gw = fleet.gateways[l.owner];
      shown = "BR-" + gw.serial + ";V1.0;4G;0;0;" + gw.id;
      registration.assign(shown.begin(), shown.end());
    } else {
      registration = peer::ParseHex(fleet.meters[l.owner].sn).value_or(TBytes{});
      shown = peer::HexText(registration);
    }
    const ssize_t n = ::send(l.fd, registration.data(), registration.size(), MSG_NOSIGNAL);
    // A short write counts as a failure too: the remainder is not sent later, and the link starts
    // again with a fresh registration.
    if (n != static_cast<ssize_t>(registration.size())) {
      Lost(i, std::string("registration not sent: ") + std::strerror(errno));
      return;
    }
    Connection(NameOf(l) + " connected to port " + std::to_string(l.gateway ? opt.gatewayPort : opt.devicePort) +
               ", registered: " + shown);
  }

  // Raising the generation cuts off whatever still refers to the old connection: events already
  // fetched from epoll and entries in `dueQueue`. It does not touch the state or the stored
  // replies, which are the caller's to reset.
  void CloseFd(TLink& l) {
    if (l.fd >= 0) ::close(l.fd);  // closing also takes it out of the epoll set
    l.fd = -1;
    ++l.generation;
  }

  // `planned`: a drop of --drop-every, which does not count towards the reconnection limit.
  void Lost(std::size_t i, const std::string& why, bool planned = false) {
    TLink& l = links[i];
    // Tested before the state is reset below, or `up` would keep counting a closed link.
    if (l.state == TLink::TState::Up) --up;
    CloseFd(l);
    l.state = TLink::TState::Idle;
    // Replies belong to the connection they were asked on, so none is carried over to the next.
    // References into these containers are invalid once Lost returns, which is why callers leave
    // at once.
    l.out.clear();
    l.pending = 0;
    l.stream.clear();
    l.held.clear();
    l.later.clear();
    ++CountsOf(l).lost;
    if (planned) ++CountsOf(l).drops;
    Connection(WhoOf(l) + " link closed: " + why);
    // Unlike `failedTries`, this count is not reset by a good connection, so the limit covers the
    // whole run. With a limit of 3 the fourth unplanned loss ends the link.
    if (!planned && ++l.reconnects > opt.reconnectLimit) {
      l.gaveUp = true;
      Say(WhoOf(l) + " lost more than " + std::to_string(opt.reconnectLimit) + " times; giving up");
      return;
    }
    connectQueue.emplace_back(Clock::now() + kRetryPause, i);
  }

  // ---- sending

  // Queues a message on the link in the pieces the traffic options give, after what is queued.
  void Queue(std::size_t i, const TBytes& bytes) {
    TLink& l = links[i];
    if (l.state != TLink::TState::Up) return;
    // Checked before the pieces are planned, so a refused reply is refused whole and no half
    // message reaches the service. Junk bytes are not part of this check, though they are added to
    // `pending` below.
    if (l.pending + bytes.size() > kPendingCap) {
      ++CountsOf(l).dropped;
      Say(WhoOf(l) + " reply dropped: " + std::to_string(l.pending) + " bytes still waiting to go out");
      return;
    }
    std::vector<TPiece> pieces = PlanPieces(bytes, opt.traffic, random);
    // Behind what is queued, keeping the pieces' spacing.
    Clock::time_point start = Clock::now();
    // Places the first new piece no earlier than the last queued one. If that is due at 100 ms and
    // the reply delay is 30 ms, `start` becomes 70 ms and the new message begins at 100 ms, not at
    // 130. A start in the past is raised to the current time.
    if (!l.out.empty()) start = std::max(start, l.out.back().due - pieces.front().after);
    for (TPiece& p : pieces) {
      TChunk c;
      c.due = start + p.after;
      c.bytes = std::move(p.bytes);
      l.pending += c.bytes.size();
      l.out.push_back(std::move(c));
    }
    // Always for the front chunk, as nothing behind it can go first. A link may have several
    // entries here; an extra one finds nothing due and does no harm.
    dueQueue.push({l.out.front().due, i, l.generation});
  }

  // Writes the chunks that are due, strictly from the front, until one is not yet due or the
  // socket takes no more.
  void Flush(std::size_t i, Clock::time_point now) {
    TLink& l = links[i];
    while (l.state == TLink::TState::Up && !l.out.empty() && l.out.front().due <= now) {
      TChunk& c = l.out.front();
      const ssize_t n = ::send(l.fd, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // The chunk stays at the front with its offset, so the byte order holds. The new due time
        // feeds the entry pushed after the loop, which brings the retry.
        c.due = now + std::chrono::milliseconds(5);  // the socket is full: try again shortly
        break;
      }
      // Must return here: Lost empties `out`, and `c` refers to a chunk in it.
      if (n <= 0) return Lost(i, std::string("send failed: ") + std::strerror(errno));
      c.sent += static_cast<std::size_t>(n);
      l.pending -= static_cast<std::size_t>(n);
      if (c.sent == c.bytes.size()) l.out.pop_front();
    }
    // The entry that led here has been used up, so without a new one the remaining chunks would
    // have nothing to wake them.
    if (l.state == TLink::TState::Up && !l.out.empty()) dueQueue.push({l.out.front().due, i, l.generation});
  }

  void FlushDue(Clock::time_point now) {
    while (!dueQueue.empty() && dueQueue.top().due <= now) {
      const TDue d = dueQueue.top();
      // Removed before the link is handled, since the calls below push new entries and may change
      // the top.
      dueQueue.pop();
      if (links[d.link].generation != d.generation) continue;
      // Moves due replies of slow meters into `out` first. Queue stamps them with a fresh clock
      // reading, which can lie after `now`, so Flush may leave them for the entry that Queue
      // pushed.
      QueueDueLater(d.link, now);
      Flush(d.link, now);
    }
  }

  // A slow meter's reply waits on its own, so that the replies of the other meters on the link are
  // not held behind it; once due it joins the link's queue.
  void QueueLater(std::size_t i, TBytes bytes, std::chrono::milliseconds delay) {
    TLink& l = links[i];
    if (l.state != TLink::TState::Up) return;
    // The delay runs from the moment of answering. The traffic options' own reply delay comes on
    // top when Queue plans the pieces.
    const Clock::time_point due = Clock::now() + delay;
    l.later.emplace(due, std::move(bytes));
    dueQueue.push({due, i, l.generation});
  }

  void QueueDueLater(std::size_t i, Clock::time_point now) {
    TLink& l = links[i];
    // The map is sorted by due time, so the loop can stop at the first reply that is not due.
    // Replies with equal times keep the order in which they were added.
    while (l.state == TLink::TState::Up && !l.later.empty() && l.later.begin()->first <= now) {
      TBytes bytes = std::move(l.later.begin()->second);
      l.later.erase(l.later.begin());
      Queue(i, bytes);
    }
  }

  // The late meters' held replies go out now, ahead of whatever is answered next.
  void ReleaseHeld(std::size_t i) {
    TLink& l = links[i];
    std::vector<TBytes> held;
    // Emptied before sending, so each held reply is queued at most once.
    held.swap(l.held);
    for (const TBytes& bytes : held) Queue(i, bytes);
    if (!held.empty()) Detail("gw sends " + std::to_string(held.size()) + " held late repl" + (held.size() == 1 ? "y" : "ies"));
  }

  void DropDue(Clock::time_point now) {
    for (const std::size_t i : dropping) {
      // Lost only queues the reconnection, so `dropping` does not change under this loop.
      // FinishConnect sets the next drop time, which makes the period count from each new
      // connection.
      if (links[i].state == TLink::TState::Up && links[i].nextDrop <= now) Lost(i, "dropped (--drop-every)", true);
    }
  }

  // ---- receiving

  void Receive(std::size_t i) {
    TLink& l = links[i];
    std::uint8_t buf[4096];
    // Reads until the socket is empty, since one event can stand for more than one buffer of
    // bytes.
    for (;;) {
      const ssize_t n = ::recv(l.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Zero bytes means the other side closed the connection in order; a negative count is an
      // error.
      if (n <= 0) return Lost(i, n == 0 ? "closed by the service" : std::string("recv failed: ") + std::strerror(errno));
      l.stream.insert(l.stream.end(), buf, buf + n);
      // Bounded by the bytes received: every message taken shortens the stream.
      while (l.state == TLink::TState::Up) {
        std::optional<TMessage> m = l.gateway ? peer::TakeGatewayMessage(l.stream) : peer::TakeDeviceMessage(l.stream);
        // Only part of a message is left; it stays in `stream` until more bytes arrive.
        if (!m) break;
        OnMessage(i, *m);
      }
      // After a loss the descriptor is closed, so reading on would use an invalid one.
      if (l.state != TLink::TState::Up) return;
      if (l.stream.size() > kStreamCap) {
        ++CountsOf(l).malformed;
        Say(WhoOf(l) + " rx MALFORMED: " + std::to_string(l.stream.size()) + " bytes without a whole message; dropped");
        l.stream.clear();
      }
    }
  }

  // Heartbeats are counted but not answered. Malformed input is reported through Say, so it shows
  // even in quiet mode.
  void OnMessage(std::size_t i, const TMessage& m) {
    TLink& l = links[i];
    TCounts& c = CountsOf(l);
    ++c.messages;
    switch (m.kind) {
      case TMessage::TKind::GatewayHeartbeat:
      case TMessage::TKind::MeterHeartbeat:
        ++c.heartbeats;
        Detail(NameOf(l) + " rx heartbeat " + peer::HexText(m.raw));
        break;
      case TMessage::TKind::Envelope:
        OnEnvelope(i, m);
        break;
      case TMessage::TKind::Frame:
        OnDeviceFrame(i, m);
        break;
      case TMessage::TKind::Malformed:
        ++c.malformed;
        Say(NameOf(l) + " rx MALFORMED (" + m.problem + "): " + peer::HexText(m.raw));
        break;
    }
  }

  void OnEnvelope(std::size_t i, const TMessage& m) {
    TLink& l = links[i];
    TCounts& c = gwCounts;
    TGateway& gw = fleet.gateways[l.owner];
    std::string why;
    const auto request = peer::ReadFrame(m.frame, why);
    if (!request) {
      ++c.malformed;
      Say("gw rx MALFORMED frame in envelope (" + why + "): " + peer::HexText(m.raw));
      return;
    }
    // Reported but not fatal: the request is still handled, and the answer carries this gateway's
    // own ID.
    if (m.gatewayId != gw.idBytes) {
      ++c.idMismatch;
      Say("gw rx ID-MISMATCH: envelope for " + peer::HexText(m.gatewayId) + ", gateway " + gw.serial + " is " +
          peer::HexText(gw.idBytes));
    }
    const std::string address = peer::AddressText(request->address);
    const std::string code = peer::CommandCode(request->di, request->control);
    const std::string way = " way=" + std::to_string(m.way);
    if (address == "999999999999") {
      ++c.broadcasts;
      // A clock broadcast sets the clock of every meter on the gateway.
      const auto now = static_cast<std::int64_t>(std::time(nullptr));
      // Done before the check for answering, so the clocks follow a broadcast whether or not it
      // gets a reply.
      if (request->di == 0x66) {
        for (const auto& [a, meter] : gw.meters) peer::SetMeterClock(fleet.meters[meter].state, request->params, now);
      }
      if (!opt.answerBroadcasts) {
        Detail("gw rx " + code + " broadcast" + way + " (not answered) req=" + peer::HexText(m.raw));
        return;
      }
      // Answered from a state kept per gateway, so that no single meter's counters move. No meter
      // is passed on, hence no lateness or delay applies.
      Answer(i, *request, gw.broadcastState, "broadcast", m.way, m.raw);
      return;
    }
    const auto found = gw.meters.find(address);
    if (found == gw.meters.end()) {
      // A gateway reports a meter it cannot reach as a failed downlink.
      ReleaseHeld(i);
      ++c.unknownMeter;
      // Status 01 with an empty frame, which by the envelope's length rule gives N = 11.
      Queue(i, peer::BuildGatewayEnvelope(gw.idBytes, m.way, 0x01, {}));
      Say("gw rx " + code + " for UNKNOWN meter " + address + way + " -> downlink failure req=" + peer::HexText(m.raw));
      return;
    }
    TMeter& meter = fleet.meters[found->second];
    // Runs before the new answer is queued, so the held replies reach the service first, after it
    // has already asked another meter. Requests to the late meter itself release nothing.
    if (!meter.late) ReleaseHeld(i);
    // Also only reported: the answer goes back on the way the service used, not on the meter's
    // own.
    if (meter.way != m.way) {
      ++c.wayMismatch;
      Say("gw rx WAY-MISMATCH: " + code + " for meter " + address + " on way " + std::to_string(m.way) +
          ", the meter is on way " + std::to_string(meter.way));
    }
    if (meter.fault == TFault::DownlinkFail) {
      ++c.downlinkFail;
      // Counted here because this path does not reach Send, which counts the other answered
      // commands. The meter's state, lateness and delay play no part either.
      ++byCommand[code];
      const TBytes reply = peer::BuildGatewayEnvelope(gw.idBytes, m.way, 0x01, {});
      Queue(i, reply);
      Detail("gw rx " + code + " meter=" + meter.sn + way + " -> downlink failure " + peer::HexText(reply) +
             " req=" + peer::HexText(m.raw));
      return;
    }
    Answer(i, *request, meter, m.way, m.raw);
  }

  void OnDeviceFrame(std::size_t i, const TMessage& m) {
    TLink& l = links[i];
    TMeter& meter = fleet.meters[l.owner];
    std::string why;
    const auto request = peer::ReadFrame(m.frame, why);
    if (!request) {  // TakeDeviceMessage checked it already; kept for safety
      ++meterCounts.malformed;
      Say("4g rx MALFORMED (" + why + "): " + peer::HexText(m.raw));
      return;
    }
    const std::string address = peer::AddressText(request->address);
    const std::string code = peer::CommandCode(request->di, request->control);
    if (address == "999999999999") {
      ++meterCounts.broadcasts;
      const auto now = static_cast<std::int64_t>(std::time(nullptr));
      if (request->di == 0x66) peer::SetMeterClock(meter.state, request->params, now);
      if (!opt.answerBroadcasts) {
        Detail("4g rx " + code + " broadcast (not answered) req=" + peer::HexText(m.raw));
        return;
      }
      // Copied after the clock was set, so the reply shows the new time while whatever answering
      // changes is thrown away with the copy.
      peer::TMeterState scratch = meter.state;
      Answer(i, *request, scratch, "broadcast", std::nullopt, m.raw);
      return;
    }
    // A 4G link belongs to one meter, so there is no lookup as on a gateway, only a comparison
    // with its number.
    if (address != meter.sn) {
      // Not this meter's address: a meter does not answer a frame meant for another.
      ++meterCounts.unknownMeter;
      Say("4g rx " + code + " for UNKNOWN meter " + address + " on the link of " + meter.sn + " (not answered) req=" +
          peer::HexText(m.raw));
      return;
    }
    // No way means no envelope: Send then puts the bare device frame on the link.
    Answer(i, *request, meter, std::nullopt, m.raw);
  }

  // A request for one simulated meter, answered as its fault says.
  void Answer(std::size_t i, const peer::TFrameView& request, TMeter& meter, std::optional<std::uint8_t> way,
              const TBytes& raw) {
    const std::string code = peer::CommandCode(request.di, request.control);
    // The command is still counted, so the summary shows what was asked of a silent meter. Its
    // state does not change.
    if (meter.fault == TFault::Silent) {
      ++CountsOf(links[i]).silent;
      ++byCommand[code];
      Detail(NameOf(links[i]) + " rx " + code + " meter=" + meter.sn + (way ? " way=" + std::to_string(*way) : "") +
             " -> silent req=" + peer::HexText(raw));
      return;
    }
    // Built without AnswerRequest, so a purchase or a switch command leaves the meter as it was.
    // It still goes through Send with the meter, so lateness and delay apply to error replies as
    // well.
    if (meter.fault == TFault::ErrorReply) {
      peer::TReply reply;
      reply.command = code;
      reply.error = true;
      reply.frame = peer::ErrorReply(request.address, opt.errorCode);
      return Send(i, reply, meter.sn, way, raw, &meter);
    }
    Answer(i, request, meter.state, meter.sn, way, raw, &meter);
  }

  // `meter`: the meter answering (its timing applies); null for a broadcast.
  void Answer(std::size_t i, const peer::TFrameView& request, peer::TMeterState& state, const std::string& who,
              std::optional<std::uint8_t> way, const TBytes& raw, const TMeter* meter = nullptr) {
    // Wall-clock time, as the meters report dates; the pacing of the links uses the steady clock
    // instead.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    Send(i, peer::AnswerRequest(request, state, opt.errorCode, now), who, way, raw, meter);
  }

  void Send(std::size_t i, const peer::TReply& reply, const std::string& who, std::optional<std::uint8_t> way,
            const TBytes& raw, const TMeter* meter = nullptr) {
    TLink& l = links[i];
    TCounts& c = CountsOf(l);
    ++byCommand[reply.command];
    ++c.replies;
    if (reply.error) ++c.errorReplies;
    const std::array<std::uint8_t, 3> idBytes = l.gateway ? fleet.gateways[l.owner].idBytes : std::array<std::uint8_t, 3>{};
    // Status 00 marks a reply, as opposed to the failed downlink in OnEnvelope.
    TBytes bytes = way ? peer::BuildGatewayEnvelope(idBytes, *way, 0x00, reply.frame) : reply.frame;
    std::string timing;
    // Lateness comes before delay: a late meter on a gateway ignores its `delayMs`. On a 4G link,
    // where no other meter could release the reply, lateness has no effect.
    if (meter != nullptr && meter->late && l.gateway) {
      // Bounded: a gateway asked only about its late meter keeps the newest 64 replies.
      if (l.held.size() >= 64) l.held.erase(l.held.begin());
      l.held.push_back(std::move(bytes));
      ++c.held;
      timing = " (held: late)";
    } else if (meter != nullptr && meter->delayMs > 0) {
      QueueLater(i, std::move(bytes), std::chrono::milliseconds(meter->delayMs));
      timing = " (in " + std::to_string(meter->delayMs) + " ms)";
    } else {
      Queue(i, bytes);
    }
    // Prints `reply.frame` rather than `bytes`, which may have been moved into a queue by now.
    Detail(NameOf(l) + " rx " + reply.command + " meter=" + who + (way ? " way=" + std::to_string(*way) : "") + " -> " +
           (reply.error ? "error " + HexByte(opt.errorCode) : "reply") + timing + " " + peer::HexText(reply.frame) +
           " req=" + peer::HexText(raw));
  }

  // ---- reporting

  void PrintStats() const {
    // Takes a pointer to a member, so one helper adds any counter over both kinds of link.
    const auto sum = [&](unsigned TCounts::*field) { return gwCounts.*field + meterCounts.*field; };
    std::printf(
        "stats links=%u/%zu messages=%u replies=%u error-replies=%u silent=%u downlink-fail=%u malformed=%u "
        "heartbeats=%u connects=%u lost=%u dropped=%u\n",
        up, links.size(), sum(&TCounts::messages), sum(&TCounts::replies), sum(&TCounts::errorReplies),
        sum(&TCounts::silent), sum(&TCounts::downlinkFail), sum(&TCounts::malformed), sum(&TCounts::heartbeats),
        sum(&TCounts::connects), sum(&TCounts::lost), sum(&TCounts::dropped));
    std::fflush(stdout);
  }

  void PrintSummary() const {
    const bool anyGateway = std::any_of(links.begin(), links.end(), [](const TLink& l) { return l.gateway; });
    const bool any4g = std::any_of(links.begin(), links.end(), [](const TLink& l) { return !l.gateway; });
    const auto line = [](const char* name, const TCounts& c) {
      std::printf(
          "summary %s: connects=%u messages=%u heartbeats=%u replies=%u error-replies=%u broadcasts=%u "
          "silent=%u downlink-fail=%u lost=%u dropped=%u held=%u drops=%u unknown-meter=%u way-mismatch=%u "
          "id-mismatch=%u malformed=%u\n",
          name, c.connects, c.messages, c.heartbeats, c.replies, c.errorReplies, c.broadcasts, c.silent,
          c.downlinkFail, c.lost, c.dropped, c.held, c.drops, c.unknownMeter, c.wayMismatch, c.idMismatch,
          c.malformed);
    };
    if (anyGateway) line("gw", gwCounts);
    if (any4g) line("4g", meterCounts);
    std::string commands;
    for (const auto& [code, n] : byCommand) commands += " " + code + "=" + std::to_string(n);
    std::printf("summary commands:%s\n", commands.c_str());
    // The same limit of 64 as for connection lines keeps the summary of a large fleet short.
    if (fleet.meters.size() <= kConnectionLinesUpTo) {
      for (const TMeter& m : fleet.meters) {
        const peer::TMeterState& s = m.state;
        // The balance is held in hundredths, so 10000 prints as 100.00.
        std::printf("summary meter %s: readings=%u balance=%.2f relay=%s switches=%u\n", m.sn.c_str(), s.readings,
                    static_cast<double>(s.balanceHundredths) / 100.0, (s.stateWord & 1) != 0 ? "closed" : "open",
                    s.switchCount);
      }
    }
    std::fflush(stdout);
  }

  int Run() {
    // Counts from program start, so time spent before Run is part of it. A negative limit becomes
    // 0 and ends the run in the first pass.
    const Clock::time_point deadline = gStart + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(std::max(0.0, opt.maxSeconds)));
    const auto statsPeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.statsEvery));
    Clock::time_point nextStats = Clock::now() + statsPeriod;
    // All links are due at once; the allowance in StartConnects spreads them out.
    for (std::size_t i = 0; i < links.size(); ++i) connectQueue.emplace_back(Clock::now(), i);
    std::vector<epoll_event> events(1024);
    while (stop == 0) {
      Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      StartConnects(now);
      DropDue(now);
      FlushDue(now);
      if (opt.statsEvery > 0 && now >= nextStats) {
        PrintStats();
        nextStats += statsPeriod;
        // Stepping by whole periods keeps a steady rhythm. After a long pass the missed lines are
        // skipped: with a period of 5 s, a line due at 10 s and printed at 17 s would next be due
        // at 15 s, so 22 s is taken.
        if (nextStats <= now) nextStats = now + statsPeriod;
      }
      // The longest sleep. It also limits how long a stop request can go unseen if the flag is set
      // just before the wait.
      Clock::time_point wake = std::min(deadline, now + std::chrono::milliseconds(200));
      if (!dueQueue.empty()) wake = std::min(wake, dueQueue.top().due);
      if (!connectQueue.empty()) {
        // With no allowance left the loop looks again in 5 ms, as a due connection would otherwise
        // give a wait of zero and keep the loop spinning.
        wake = std::min(wake, std::max(connectQueue.front().first, now + std::chrono::milliseconds(connectTokens >= 1 ? 0 : 5)));
      }
      if (opt.statsEvery > 0) wake = std::min(wake, nextStats);
      for (const std::size_t d : dropping) {
        if (links[d].state == TLink::TState::Up) wake = std::min(wake, std::max(now, links[d].nextDrop));
      }
      // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and make the loop spin
      // until the time came.
      const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::clamp<std::int64_t>(waitMs, 0, 200)));
      // A signal ends the wait with EINTR. The event loop below then has nothing to do, and the
      // flag is tested at the top of the next pass.
      if (n < 0 && errno != EINTR) {
        Say(std::string("epoll_wait failed: ") + std::strerror(errno));
        return 1;
      }
      for (int k = 0; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(events[k].data.u64 & 0xFFFFFFFFu);
        const auto generation = static_cast<std::uint32_t>(events[k].data.u64 >> 32);
        // Drops events that belong to a connection closed in the meantime. The index is checked
        // first because it is used to reach the generation.
        if (i >= links.size() || links[i].generation != generation || links[i].fd < 0) continue;
        // Errors and hang-ups are reported even though they were not asked for. Either branch
        // finds the cause itself, through SO_ERROR or recv.
        if (links[i].state == TLink::TState::Connecting) {
          FinishConnect(i);
        } else if (links[i].state == TLink::TState::Up) {
          Receive(i);
        }
      }
      // Needs a fresh clock reading: replies queued by Receive are due after the `now` taken at
      // the top of the pass.
      FlushDue(Clock::now());  // replies without delay go out in this pass
    }
    if (opt.statsEvery > 0) PrintStats();  // the last one, with the links as they were
    // Closes the links without Lost, so the end of the run neither counts as a loss nor queues a
    // reconnection.
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (links[i].state == TLink::TState::Up) {
        Connection(WhoOf(links[i]) + " link closed: meter-sim ends");
        --up;
      }
      CloseFd(links[i]);
      links[i].state = TLink::TState::Idle;
    }
    PrintSummary();
    return 0;
  }
};

// The fleet and the stop flag are kept by reference and must outlive the simulator; the options
// are copied.
TSimulator::TSimulator(TFleet& fleet, const TRunOptions& options, const volatile std::sig_atomic_t& stop)
    : fImpl(std::make_unique<TImpl>(fleet, options, stop)) {}
// Defined here because the unique_ptr can destroy TImpl only where that type is complete.
TSimulator::~TSimulator() = default;
int TSimulator::Run() { return fImpl->Run(); }

}  // namespace metersim
