#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace api::http {

// Called for each line that the stream did not take.
using LineDropped = std::function<void()>;

// Timestamped lines on one stream, handed over by many threads and written by one thread of its
// own a few milliseconds later, many lines to a write(2). One write(2) per line from every thread
// makes them queue on the kernel's lock of the open file, which at tens of thousands of lines a
// second costs more than the requests the lines are about, and puts the sleeping threads' other
// requests late.
//
// Lines go into the calling CPU's shard, without a system call unless the writer is parked or the
// shard is full. Each write(2) holds whole lines only and at most PIPE_BUF bytes, so that on a
// pipe it is atomic against other writers of the same stream (PrintLine, LogError); a line longer
// than that is written alone. Order is kept for lines that one thread appends while it stays on
// one CPU; lines appended from different CPUs within the same few milliseconds may come out in
// any order.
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
  // What one shard may hold before the threads appending to it wait for the writer: a stream that
  // takes nothing holds the service's threads back, as a blocking write(2) did, instead of
  // letting the lines take memory without bound.
  static constexpr std::size_t shardCapacity = 256 * 1024;

  // Starts the writer thread. dropped (may be empty) is called once per line that a failed
  // write(2) lost; it runs on the writer thread or on the thread of a Flush or an Append after
  // Stop.
  LineWriter(int fd, LineDropped dropped);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // Stop(), without a deadline.
  ~LineWriter();

  // Queues prefix + text + "\n" for writing (text is one line, without "\n"); waits while the
  // calling CPU's shard is full. After Stop the line is written at once, on the caller's thread.
  void Append(std::string_view text);
  // Returns once every line appended before the call has been written, or counted dropped.
  void Flush();
  // Ends the writer thread once it has written everything appended before; later lines are
  // written by Append itself. Returns false if the stream had not taken everything by deadline:
  // the writer thread then goes on trying and Append waits for it, as a write(2) would. Not to be
  // called from two threads at once.
  bool Stop(std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max());

 private:
  struct Shard;

  void run();
  bool anyPending();
  void wakeWriter();
  // These three with writeMutex held.
  bool writePending(bool close);
  void writeLines(std::string_view lines);
  void writeChunk(std::string_view chunk);

  const int fd;
  const LineDropped dropped;
  const std::size_t shardCount;
  std::unique_ptr<Shard[]> shards;

  // Held from taking the shards' lines to the end of writing them: a Flush that gets it finds
  // every earlier line either written or still in its shard.
  std::mutex writeMutex;
  std::string chunk;  // the next write(2), under writeMutex

  // Read by every Append, written only when the writer parks and when it is woken: on a line of
  // its own, so that the appends' reads stay in their caches while the writer is busy.
  alignas(64) std::atomic<bool> parked{false};
  alignas(64) std::mutex wakeMutex;
  std::condition_variable wake;        // the writer, woken from parking or its pause
  std::condition_variable writerDone;  // Stop, once finished
  bool stopping = false;               // under wakeMutex
  bool finished = false;  // under wakeMutex: the writer thread has written its last round

  std::jthread thread;  // last, so that it starts once everything above exists
};

}  // namespace api::http
