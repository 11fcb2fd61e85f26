#include "cmd/api/http/server/line_writer.hpp"

#include "cmd/api/http/server/log.hpp"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace api::http {
namespace {

// The most that one write(2) to a pipe puts down whole, never among another writer's bytes.
constexpr std::size_t atomicWrite = PIPE_BUF;
// A shard's buffer that a burst (or one huge line) grew beyond this is given back once written,
// so that a moment's burst does not pin memory in every shard for good.
constexpr std::size_t keptCapacity = 1 << 20;

}  // namespace

struct alignas(64) LineWriter::Shard {
  std::mutex Mutex;
  // Notified when the writer has taken the lines of a shard over capacity, and when it closes it.
  std::condition_variable RoomMade;
  std::string Lines;    // under Mutex: what was appended since the writer last took them
  bool Closed = false;  // under Mutex: the writer thread has ended, Append writes by itself
  // Under writeMutex: the lines being written. Swapped with Lines, so that both keep their
  // capacity and an append after the first few rounds does not allocate.
  std::string Taken;
};

LineWriter::LineWriter(int fd, LineDropped dropped)
    : fd(fd),
      dropped(std::move(dropped)),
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
  bool closed = false;
  {
    std::unique_lock lock(shard.Mutex);
    shard.RoomMade.wait(lock,
                        [&] { return shard.Closed || shard.Lines.size() <= shardCapacity; });
    closed = shard.Closed;
    if (!closed) {
      shard.Lines.append(prefix);
      shard.Lines.append(text);
      shard.Lines.push_back('\n');
    }
  }
  if (closed) {
    // After the writer's last round, which holds writeMutex while it writes: a line that waited
    // for room in a full shard comes after that shard's earlier lines.
    std::lock_guard write(writeMutex);
    if (!WriteTimestampedLine(fd, text) && dropped) dropped();
    return;
  }
  if (parked.load(std::memory_order_relaxed)) wakeWriter();
}

void LineWriter::Flush() {
  std::lock_guard write(writeMutex);
  writePending(false);
}

bool LineWriter::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(wakeMutex);
  stopping = true;
  wake.notify_all();
  auto done = [&] { return finished; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    writerDone.wait(lock, done);
  } else if (!writerDone.wait_until(lock, deadline, done)) {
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
      // More lines are likely on their way: let them gather.
      wake.wait_for(lock, pause, [&] { return stopping; });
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

bool LineWriter::writePending(bool close) {
  bool any = false;
  for (std::size_t i = 0; i < shardCount; ++i) {
    Shard& shard = shards[i];
    bool wasFull = false;
    {
      std::lock_guard lock(shard.Mutex);
      if (close) shard.Closed = true;
      wasFull = shard.Lines.size() > shardCapacity;
      shard.Taken.swap(shard.Lines);
    }
    // Appends wait only while a shard is over capacity, and a shard only grows between rounds:
    // if it was not over capacity when taken, nobody waits on it.
    if (wasFull || close) shard.RoomMade.notify_all();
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

void LineWriter::writeChunk(std::string_view lines) {
  if (WriteAll(fd, lines) || !dropped) return;
  for (auto n = std::count(lines.begin(), lines.end(), '\n'); n > 0; --n) dropped();
}

}  // namespace api::http
