#pragma once

// A bound on the memory that requests hold together across every connection of a listener: the
// bytes read and not yet parsed, and the parsed head and body of a request until it is answered.
// A connection that would need more than what is left is refused instead of growing, so that many
// unfinished heads or bodies, each within its own limit, cannot take the process past the
// memory it is given.
//
// No shape of unfinished request may fill the budget for good: a small share that does not fit
// has the requests that have waited longest for more of their input give theirs up (shed), oldest
// first, until what comes back covers it. Holding a share while sending nothing is what an
// attacker must do, and it is what a well-behaved client, whose request arrives whole, never does.
// Requests handed to their handler are never shed: what they hold is the one thing that can make
// every small request refused, and it is what readiness watches (CanServeSmall).

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>

namespace api::http {

class MemoryBudget {
 public:
  // A share above this is large: it may fill the budget only to seven eighths of its limit, and
  // it never has others shed for it. The last eighth is kept for shares that stay small, so that
  // large unfinished requests, however many, do not get every small one refused as well.
  static constexpr std::size_t largeShare = 64 << 10;

  // Whoever holds a share, as the budget reaches it from any thread: asked to give its share up,
  // or told that room has come back while it waits for some. Both are called with the budget's
  // lock held, while the share is still the owner's: they only hand the work to its own thread.
  class Owner {
   public:
    virtual void GiveUp() = 0;
    virtual void RoomFreed() = 0;

   protected:
    ~Owner() = default;
  };

  explicit MemoryBudget(std::size_t limit) : limit(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t Limit() const { return limit; }
  std::size_t Held() const { return held.load(std::memory_order_relaxed); }
  // What the shares of requests handed to their handler hold: nothing can be shed to free it.
  std::size_t Serving() const { return serving.load(std::memory_order_relaxed); }
  // The share of a request that a replica able to serve must always find room for once every
  // request still being read is shed: its buffer and a head of some KiB, several times what
  // well-behaved clients send.
  static constexpr std::size_t smallRequest = 16 << 10;
  // False while requests being served hold so much that such a request would be refused.
  bool CanServeSmall() const { return Serving() + smallRequest <= limit; }

  // One connection's share. Without a budget every size fits. Used on the connection's own
  // thread; the budget it draws on is shared by every thread.
  class Lease {
   public:
    Lease() = default;
    // owner: whom the budget asks to give the share up, and tells of room come back; without
    // one the share is never shed.
    explicit Lease(MemoryBudget* budget, Owner* owner = nullptr) : budget(budget), owner(owner) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Makes the share bytes. Growing fails when the budget has not that much left (for a large
    // share, below its seven eighths); the share then stays as it was. Shrinking always succeeds.
    bool Resize(std::size_t bytes);
    std::size_t Size() const { return size.load(std::memory_order_relaxed); }

    // The request this share holds waits for more input: from the first call on, and until
    // InputDone, it may be shed, after those that began waiting before it. Cheap once it waits.
    void AwaitInput();
    // It waits no more: it was read whole, refused or has gone.
    void InputDone();
    // The share is of a request handed to its handler, or of its answer: counted in Serving.
    void SetServing(bool on);

    // For a small share of bytes that Resize could not make: has the budget shed requests waiting
    // for input, oldest first and never this one, until what is free and what they give back
    // covers it, and tells the owner (RoomFreed) when room next comes back. False when even that
    // cannot cover it: waiting would be in vain.
    bool Reclaim(std::size_t bytes);
    // Room need not be announced to the owner any more.
    void StopAwaitingRoom();

    // Called by the owner, on its own thread, for each GiveUp: true when the share is still of a
    // request waiting for input, which must now be refused; it is given up from then on.
    bool Surrender();
    bool GivenUp() const { return givenUp; }

   private:
    friend class MemoryBudget;
    enum class Queue { none, input, shed };

    MemoryBudget* budget = nullptr;
    Owner* owner = nullptr;
    std::atomic<std::size_t> size{0};  // written by the owner; read by a shedder under the lock
    bool awaiting = false;             // AwaitInput without InputDone, as the owner sees it
    bool serving = false;
    bool givenUp = false;
    // Under the budget's lock.
    Queue queue = Queue::none;
    std::list<Lease*>::iterator inputPlace;
    bool awaitingRoom = false;
    std::list<Lease*>::iterator roomPlace;
    std::size_t missing = 0;  // what it waits for room for
    // What a shedder counted on this share to give back and has not had yet; read by the owner.
    std::atomic<std::size_t> owed{0};
  };

 private:
  bool take(std::size_t bytes, std::size_t ceiling);
  void giveBack(Lease& lease, std::size_t bytes);
  // Settles what the lease owed once it has given bytes back, and announces the room.
  void settle(Lease& lease, std::size_t bytes);
  void wakeWaiters(std::size_t freed);
  void leave(Lease& lease);

  const std::size_t limit;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> serving{0};
  std::atomic<std::size_t> roomWaiters{0};  // how many leases roomQueue holds, read without lock

  std::mutex mutex;  // guards the queues below, returning, and each lease's fields marked so
  // Requests waiting for input, in the order in which they began to wait.
  std::list<Lease*> inputQueue;
  // Shares waiting for room, in the order in which they asked.
  std::list<Lease*> roomQueue;
  // What shed requests have yet to give back.
  std::size_t returning = 0;
};

}  // namespace api::http
