#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace api::http {

// Called for each line that the stream did not take.
using LineDropped = std::function<void()>;
// Told, as one line of text, when the stream stops taking lines, when it takes them again, and
// when a stop finds it still not taking them.
using StreamNotice = std::function<void(std::string_view)>;

// Timestamped lines on one stream, handed over by many threads and written by one thread of its
// own a few milliseconds later, many lines to a write(2). One write(2) per line from every thread
// makes them queue on the kernel's lock of the open file, which at tens of thousands of lines a
// second costs more than the requests the lines are about, and puts the sleeping threads' other
// requests late.
//
// Lines go into the calling CPU's shard, without a system call unless the writer is parked. Each
// write(2) holds whole lines only and at most PIPE_BUF bytes, so that on a pipe it is atomic
// against other writers of the same stream (PrintLine, LogError); a line longer than that is
// written alone, in pieces of PIPE_BUF bytes. Order is kept for lines that one thread appends
// while it stays on one CPU; lines appended from different CPUs within the same few milliseconds
// may come out in any order.
//
// The threads that append never wait for the stream: a line that finds its shard full (the
// writer cannot get rid of what it holds) is dropped and counted. The writer waits for room with
// poll(2) before each write(2), at most stallWait, and then drops what it holds and counts the
// stream as not taking lines: until a write goes through again, it waits no more, so that every
// round drops its lines at once instead of holding the shards full. The descriptor stays
// blocking: standard output's open file is shared with other processes (the shell that started
// this one), whose writes O_NONBLOCK would break.
//
// A write that stops inside a line (a full disk, a file at its size limit) leaves the stream
// mid-line; the next write that goes through begins with "\n", so that the torn line ends on its
// own and the next one is not glued to it. A line not written whole counts as dropped, torn or
// not; a line written whole never does.
class LineWriter {
 public:
  // Between two rounds while lines keep coming. Each wake of the writer costs a switch on a CPU
  // the workers need, and a longer pause makes fewer; the batches gain little beyond a few
  // milliseconds, since under load the writes follow the bytes, 4 KiB each. At 4 ms, 39,000 lines
  // a second make rounds of about 160 lines of some 110 bytes, 5 writes instead of 160; 4,000 a
  // second (1,000 connections) wake the writer 250 times a second for 16 lines and one write,
  // where 2 ms would wake it twice as often for half as many. A line is late by far less than a
  // reader of the log can tell, whose timestamps are whole seconds.
  static constexpr std::chrono::milliseconds pause{4};
  // What one shard may hold (by a line more at most) before a line appended to it is dropped:
  // the memory that a stream that takes nothing can make the service hold, per CPU, beside what
  // the writer holds while it waits.
  static constexpr std::size_t shardCapacity = 256 * 1024;
  // How long the writer waits for the stream to have room before it drops what it holds. A
  // reader that keeps up leaves room within milliseconds; one that is late by a second has
  // 256 KiB per CPU waiting for it by then, under load, and lines are dropped at the shards.
  static constexpr std::chrono::milliseconds stallWait{1000};
  // How long an append after Stop, which writes on its own thread (a worker's), waits for room:
  // enough for a reader that keeps up and is a moment behind, and once the stream is known not to
  // take lines it waits no more.
  static constexpr std::chrono::milliseconds lateLineWait{100};

  // Starts the writer thread. dropped (may be empty) is called once per line that the stream did
  // not take; it runs on the writer thread, or on the thread of an Append or a Flush. notice
  // (empty: a line on standard error, given up on after a short wait) runs on the writer thread,
  // or on the thread of a Flush or an Append after Stop.
  LineWriter(int fd, LineDropped dropped, StreamNotice notice = {});
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // Stop(), without a deadline.
  ~LineWriter();

  // Queues prefix + text + "\n" for writing (text is one line, without "\n"); drops it, counted,
  // if the calling CPU's shard is full. After Stop the line is written at once, on the caller's
  // thread, if the stream has room for it within lateLineWait (none once it is known not to take
  // lines), and dropped otherwise.
  void Append(std::string_view text);
  // Returns once every line appended before the call has been written or dropped; it waits for
  // the stream as the writer does.
  void Flush();
  // Ends the writer thread once every line appended before is written or dropped, which is by
  // deadline: the writer waits for the stream no longer than that. A line dropped then is
  // counted like any other, and if the stream was not taking lines at the end, notice is told how
  // many were dropped. Returns false only if the writer had not finished shortly after deadline
  // (a write(2) that blocked although poll(2) had found room: another writer of the same pipe
  // took it); the writer then goes on. Later lines are written by Append itself. Not to be called
  // from two threads at once.
  bool Stop(std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max());

 private:
  struct Shard;

  void run();
  bool anyPending();
  void wakeWriter();
  void hurryWriter();
  void countDropped(std::size_t lines);
  // These with writeMutex held.
  bool writePending(bool close);
  void writeLines(std::string_view lines);
  void writeChunk(std::string_view lines);
  std::size_t writeWithin(std::string_view bytes, int& error);
  bool awaitRoom(std::chrono::steady_clock::time_point limit);
  void noteStalled(std::string_view reason);
  void noteTaking();

  const int fd;
  const LineDropped dropped;
  const StreamNotice notice;
  const std::size_t shardCount;
  std::unique_ptr<Shard[]> shards;

  // Lines dropped so far, by the writer and by the appends; the notices' counts come from it.
  std::atomic<std::uint64_t> droppedTotal{0};
  // Stop's deadline, as steady_clock ticks; the writer's waits for room end by it.
  std::atomic<std::chrono::steady_clock::rep> stopDeadline{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

  // Held from taking the shards' lines to the end of writing them: a Flush that gets it finds
  // every earlier line either written, dropped or still in its shard.
  std::mutex writeMutex;
  std::string chunk;  // the next write(2), under writeMutex
  // Under writeMutex: the stream has not taken lines since a write failed or found no room.
  bool stalled = false;
  // Under writeMutex: the last write ended inside a line, so the next must begin with "\n".
  bool midLine = false;
  // Under writeMutex: the writer has written its last round; the writes of Append wait for no
  // room.
  bool closed = false;
  // Under writeMutex: droppedTotal when the stream last began to take lines (0 at the start).
  std::uint64_t droppedWhenTaking = 0;
  std::string lateLine;  // under writeMutex: a line appended after Stop

  // Read by every Append, written only when the writer parks and when it is woken: on a line of
  // its own, so that the appends' reads stay in their caches while the writer is busy.
  alignas(64) std::atomic<bool> parked{false};
  // Set by an append that finds its shard half full, cleared by the writer as a round begins.
  alignas(64) std::atomic<bool> hurried{false};
  alignas(64) std::mutex wakeMutex;
  std::condition_variable wake;        // the writer, woken from parking or its pause
  std::condition_variable writerDone;  // Stop, once finished
  bool stopping = false;               // under wakeMutex
  bool finished = false;  // under wakeMutex: the writer thread has written its last round

  std::jthread thread;  // last, so that it starts once everything above exists
};

}  // namespace api::http
