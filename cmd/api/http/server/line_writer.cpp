#include "cmd/api/http/server/line_writer.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "cmd/api/http/server/error.hpp"
#include "cmd/api/http/server/log.hpp"

namespace api::http {
namespace {

using Clock = std::chrono::steady_clock;

// The most that one write(2) to a pipe puts down whole, never among another writer's bytes.
constexpr std::size_t atomicWrite = PIPE_BUF;
// A shard's buffer that a burst (or one huge line) grew beyond this is given back once written,
// so that a moment's burst does not pin memory in every shard for good.
constexpr std::size_t keptCapacity = 1 << 20;
// The longest that one poll(2) for room sleeps: a wait begun before Stop set a deadline sees it
// this late at most.
constexpr std::chrono::milliseconds waitSlice{10};
// How long Stop waits past its deadline for the writer, whose waits for room have ended by then
// and which only has to drop what it holds.
constexpr std::chrono::milliseconds finishSlack{500};
// How long a notice may wait for standard error, which may be the same stalled pipe.
constexpr std::chrono::milliseconds noticeWait{100};
// The errno that writeWithin reports for a stream that had no room in time.
constexpr int noRoom = ETIMEDOUT;

std::size_t lineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Why the stream stopped taking lines: how long it had no room (waited for, in ms), or what the
// write said.
std::string reasonFor(int error, std::chrono::milliseconds waited) {
  if (error == noRoom) return "no room for " + std::to_string(waited.count()) + " ms";
  return ErrorFrom(boost::system::error_code(error, boost::system::system_category()), "write")
      .Message;
}

}  // namespace

struct alignas(64) LineWriter::Shard {
  std::mutex Mutex;
  std::string Lines;    // under Mutex: what was appended since the writer last took them
  bool Closed = false;  // under Mutex: the writer thread has ended, Append writes by itself
  // Under writeMutex: the lines being written. Swapped with Lines, so that both keep their
  // capacity and an append after the first few rounds does not allocate.
  std::string Taken;
};

LineWriter::LineWriter(int fd, LineDropped dropped, StreamNotice notice)
    : fd(fd),
      dropped(std::move(dropped)),
      notice(notice ? std::move(notice) : StreamNotice([](std::string_view text) {
        LogErrorWithin(text, noticeWait);
      })),
      shardCount(static_cast<std::size_t>(std::max(1, get_nprocs_conf()))),
      shards(std::make_unique<Shard[]>(shardCount)) {
  chunk.reserve(atomicWrite);
  thread = std::jthread([this] { run(); });
}

LineWriter::~LineWriter() { Stop(); }

// Threads move between CPUs rarely; one that has moved appends to another CPU's shard, which is
// still right, only not always uncontended, and its lines may then leave out of order.
void LineWriter::Append(std::string_view text) {
  std::string_view prefix = CurrentTimestampPrefix();
  int cpu = sched_getcpu();
  Shard& shard = shards[cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % shardCount];
  bool isClosed = false;
  bool full = false;
  std::size_t held = 0;
  {
    std::lock_guard lock(shard.Mutex);
    isClosed = shard.Closed;
    full = shard.Lines.size() > shardCapacity;
    if (!isClosed && !full) {
      shard.Lines.append(prefix);
      shard.Lines.append(text);
      shard.Lines.push_back('\n');
    }
    held = shard.Lines.size();
  }
  if (isClosed) {
    // After the writer's last round, which holds writeMutex while it writes: this line comes
    // after every line of that round.
    std::lock_guard write(writeMutex);
    lateLine.assign(prefix).append(text).push_back('\n');
    writeLines(lateLine);
    if (!chunk.empty()) {
      writeChunk(chunk);
      chunk.clear();
    }
    if (lateLine.capacity() > keptCapacity) std::string().swap(lateLine);
    return;
  }
  // A full shard is the writer's to empty: it is busy with the lines before, or waiting for room.
  if (full) {
    countDropped(1);
    return;
  }
  if (parked.load(std::memory_order_relaxed)) {
    wakeWriter();
  } else if (held > shardCapacity / 2) {
    hurryWriter();
  }
}

void LineWriter::Flush() {
  std::lock_guard write(writeMutex);
  writePending(false);
}

bool LineWriter::Stop(Clock::time_point deadline) {
  std::unique_lock lock(wakeMutex);
  // A second Stop (the destructor's, after one that gave up) never moves the deadline later.
  Clock::rep ticks = deadline.time_since_epoch().count();
  if (ticks < stopDeadline.load()) stopDeadline.store(ticks);
  stopping = true;
  wake.notify_all();
  auto done = [&] { return finished; };
  if (deadline == Clock::time_point::max()) {
    writerDone.wait(lock, done);
  } else if (!writerDone.wait_until(lock, deadline + finishSlack, done)) {
    return false;
  }
  lock.unlock();
  if (thread.joinable()) thread.join();
  return true;
}

void LineWriter::run() {
  std::unique_lock lock(wakeMutex);
  while (!stopping) {
    lock.unlock();
    bool wrote = false;
    {
      std::lock_guard write(writeMutex);
      wrote = writePending(false);
    }
    lock.lock();
    if (wrote) {
      // More lines are likely on their way: let them gather, unless a shard is filling up.
      wake.wait_for(lock, pause,
                    [&] { return stopping || hurried.load(std::memory_order_relaxed); });
      continue;
    }
    // Park until an append wakes us. wakeMutex is held from setting parked through checking the
    // shards to waiting, so no line is stranded: an append that got its shard's lock before our
    // check is seen by the check; one that got it after has our store of parked ordered before
    // its read (through that lock), so it reads true, and its wakeWriter must take wakeMutex,
    // which it gets only once we wait, and then clears parked and notifies.
    parked.store(true, std::memory_order_relaxed);
    if (anyPending()) {
      parked.store(false, std::memory_order_relaxed);
      continue;
    }
    wake.wait(lock, [&] { return stopping || !parked.load(std::memory_order_relaxed); });
    parked.store(false, std::memory_order_relaxed);
  }
  lock.unlock();
  {
    std::lock_guard write(writeMutex);
    writePending(true);
    closed = true;
    if (stalled) {
      std::uint64_t total = droppedTotal.load();
      notice("request log: stopped while standard output takes no lines; " +
             std::to_string(total - droppedWhenTaking) + " dropped since it stopped taking them, " +
             std::to_string(total) + " in all");
    }
  }
  lock.lock();
  finished = true;
  writerDone.notify_all();
}

bool LineWriter::anyPending() {
  for (std::size_t i = 0; i < shardCount; ++i) {
    std::lock_guard lock(shards[i].Mutex);
    if (!shards[i].Lines.empty()) return true;
  }
  return false;
}

void LineWriter::wakeWriter() {
  {
    std::lock_guard lock(wakeMutex);
    parked.store(false, std::memory_order_relaxed);
  }
  wake.notify_one();
}

// The first append of a round that finds its shard half full cuts the writer's pause short;
// the others see the flag set and make no system call.
void LineWriter::hurryWriter() {
  if (hurried.load(std::memory_order_relaxed) || hurried.exchange(true)) return;
  { std::lock_guard lock(wakeMutex); }
  wake.notify_one();
}

void LineWriter::countDropped(std::size_t lines) {
  if (lines == 0) return;
  droppedTotal.fetch_add(lines);
  if (!dropped) return;
  for (std::size_t i = 0; i < lines; ++i) dropped();
}

bool LineWriter::writePending(bool close) {
  hurried.store(false, std::memory_order_relaxed);
  bool any = false;
  for (std::size_t i = 0; i < shardCount; ++i) {
    Shard& shard = shards[i];
    {
      std::lock_guard lock(shard.Mutex);
      if (close) shard.Closed = true;
      shard.Taken.swap(shard.Lines);
    }
    if (shard.Taken.empty()) continue;
    any = true;
    writeLines(shard.Taken);
    shard.Taken.clear();
    if (shard.Taken.capacity() > keptCapacity) std::string().swap(shard.Taken);
  }
  if (!chunk.empty()) {
    writeChunk(chunk);
    chunk.clear();
  }
  // Appends drop lines at full shards while the writer waits for room; if its wait then ended
  // well, the stream is late all the same, and that must not go unsaid.
  if (!stalled && droppedTotal.load() != droppedWhenTaking) {
    noteStalled("more than " + std::to_string(shardCapacity / 1024) +
                " KiB of lines waiting on one CPU");
  }
  return any;
}

// Packs whole lines into the chunk, which is written whenever the next line does not fit; a line
// longer than a chunk is written alone, straight from the shard's buffer.
void LineWriter::writeLines(std::string_view lines) {
  while (!lines.empty()) {
    std::size_t room = atomicWrite - chunk.size();
    std::size_t end = 0;
    if (lines.size() <= room) {
      end = lines.size();  // a shard's buffer ends with a whole line
    } else if (room > 0) {
      std::size_t lastFitting = lines.rfind('\n', room - 1);
      if (lastFitting != std::string_view::npos) end = lastFitting + 1;
    }
    if (end > 0) {
      chunk.append(lines.substr(0, end));
      lines.remove_prefix(end);
      continue;
    }
    if (!chunk.empty()) {
      writeChunk(chunk);
      chunk.clear();
      continue;
    }
    std::size_t newline = lines.find('\n');
    end = newline == std::string_view::npos ? lines.size() : newline + 1;
    writeChunk(lines.substr(0, end));
    lines.remove_prefix(end);
  }
}

// lines is whole lines. Those written whole count as written; the rest, a torn one among them,
// as dropped.
void LineWriter::writeChunk(std::string_view lines) {
  const auto began = Clock::now();
  auto waited = [&] { return std::chrono::floor<std::chrono::milliseconds>(Clock::now() - began); };
  int error = 0;
  if (midLine) {
    if (writeWithin("\n", error) == 0) {
      countDropped(lineCount(lines));
      noteStalled(reasonFor(error, waited()));
      return;
    }
    midLine = false;
  }
  std::size_t written = writeWithin(lines, error);
  if (written > 0) midLine = lines[written - 1] != '\n';
  if (written == lines.size()) {
    noteTaking();
    return;
  }
  countDropped(lineCount(lines) - lineCount(lines.substr(0, written)));
  noteStalled(reasonFor(error, waited()));
}

// Writes bytes in pieces of at most PIPE_BUF, each once the stream has room for it; returns how
// many were written, and in error why not all (noRoom, or write(2)'s errno). A pipe with room
// for a piece of PIPE_BUF bytes or less takes it whole without blocking; a regular file always
// has room, and reports a full disk in the write.
std::size_t LineWriter::writeWithin(std::string_view bytes, int& error) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A stream that is not taking lines gets no wait before a line is begun; once one is, each
    // of its pieces waits for room as a healthy stream may need, so that a moment without room
    // does not tear it.
    auto wait = closed ? lateLineWait : stallWait;
    if (stalled && written == 0) wait = std::chrono::milliseconds(0);
    const auto limit = Clock::now() + wait;
    if (!awaitRoom(limit)) {
      error = noRoom;
      return written;
    }
    for (;;) {
      ssize_t n =
          ::write(fd, bytes.data() + written, std::min(bytes.size() - written, atomicWrite));
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      // The open file was made non-blocking by another of its holders: room is still awaited.
      if (errno == EAGAIN && awaitRoom(limit)) continue;
      error = errno == EAGAIN ? noRoom : errno;
      return written;
    }
  }
  return written;
}

// Whether the stream has room, or an error that the write will report, by limit or Stop's
// deadline, whichever comes first; a limit already past asks once without waiting.
bool LineWriter::awaitRoom(Clock::time_point limit) {
  for (;;) {
    const auto until = std::min(limit, Clock::time_point(Clock::duration(stopDeadline.load())));
    const auto left = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                                 std::chrono::milliseconds(0), waitSlice);
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A poll that fails says nothing of the stream; the write will.
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (ready == 0 && left.count() == 0) return false;
  }
}

void LineWriter::noteStalled(std::string_view reason) {
  if (stalled) return;
  stalled = true;
  notice("request log: standard output is not taking lines (" + std::string(reason) +
         "); dropping them until it does");
}

void LineWriter::noteTaking() {
  if (!stalled) return;
  stalled = false;
  std::uint64_t total = droppedTotal.load();
  notice("request log: standard output takes lines again; " +
         std::to_string(total - droppedWhenTaking) + " dropped meanwhile");
  droppedWhenTaking = total;
}

}  // namespace api::http
