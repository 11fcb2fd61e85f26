#include "cmd/api/http/server/memory_budget.hpp"

#include <algorithm>
#include <iterator>

namespace api::http {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}  // namespace

bool MemoryBudget::take(std::size_t bytes, std::size_t ceiling) {
  std::size_t now = held.load(relaxed);
  do {
    if (now > ceiling || bytes > ceiling - now) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, relaxed));
  return true;
}

void MemoryBudget::giveBack(Lease& lease, std::size_t bytes) {
  held.fetch_sub(bytes, relaxed);
  // Only while someone waits for room, or a shedder counts on these bytes, is there more to do.
  if (roomWaiters.load(relaxed) > 0 || lease.owed.load(relaxed) > 0) settle(lease, bytes);
}

void MemoryBudget::settle(Lease& lease, std::size_t bytes) {
  std::lock_guard lock(mutex);
  std::size_t paid = std::min(lease.owed.load(relaxed), bytes);
  lease.owed.fetch_sub(paid, relaxed);
  returning -= paid;
  wakeWaiters(bytes);
}

// The first in line are told, as many as the bytes freed may serve (one at least): telling them
// all would have every waiter on every thread try for each share given back.
void MemoryBudget::wakeWaiters(std::size_t freed) {
  std::size_t promised = 0;
  while (!roomQueue.empty() && (promised == 0 || promised < freed)) {
    Lease* waiter = roomQueue.front();
    roomQueue.pop_front();
    waiter->awaitingRoom = false;
    roomWaiters.fetch_sub(1, relaxed);
    promised += std::max<std::size_t>(waiter->missing, 1);
    waiter->owner->RoomFreed();
  }
}

void MemoryBudget::leave(Lease& lease) {
  std::lock_guard lock(mutex);
  if (lease.queue == Lease::Queue::input) inputQueue.erase(lease.inputPlace);
  lease.queue = Lease::Queue::none;
  if (lease.awaitingRoom) {
    roomQueue.erase(lease.roomPlace);
    lease.awaitingRoom = false;
    roomWaiters.fetch_sub(1, relaxed);
  }
  returning -= lease.owed.exchange(0, relaxed);
}

MemoryBudget::Lease::~Lease() {
  Resize(0);
  SetServing(false);
  if (budget && (awaiting || missing != 0 || owed.load(relaxed) > 0)) budget->leave(*this);
}

bool MemoryBudget::Lease::Resize(std::size_t bytes) {
  const std::size_t now = size.load(relaxed);
  if (!budget) {
    size.store(bytes, relaxed);
    return true;
  }
  if (bytes > now) {
    std::size_t ceiling = bytes > largeShare ? budget->limit - budget->limit / 8 : budget->limit;
    if (!budget->take(bytes - now, ceiling)) return false;
    if (serving) budget->serving.fetch_add(bytes - now, relaxed);
    size.store(bytes, relaxed);
  } else if (bytes < now) {
    if (serving) budget->serving.fetch_sub(now - bytes, relaxed);
    size.store(bytes, relaxed);
    budget->giveBack(*this, now - bytes);
  }
  return true;
}

void MemoryBudget::Lease::SetServing(bool on) {
  if (!budget || on == serving) return;
  serving = on;
  if (on) {
    budget->serving.fetch_add(Size(), relaxed);
  } else {
    budget->serving.fetch_sub(Size(), relaxed);
  }
}

void MemoryBudget::Lease::AwaitInput() {
  if (awaiting || !budget || !owner) return;
  awaiting = true;
  std::lock_guard lock(budget->mutex);
  queue = Queue::input;
  budget->inputQueue.push_back(this);
  inputPlace = std::prev(budget->inputQueue.end());
}

void MemoryBudget::Lease::InputDone() {
  if (!awaiting) return;
  awaiting = false;
  std::lock_guard lock(budget->mutex);
  if (queue == Queue::input) budget->inputQueue.erase(inputPlace);
  // A share that was shed meanwhile stays owed until its owner hears of it (Surrender).
  queue = Queue::none;
}

bool MemoryBudget::Lease::Reclaim(std::size_t bytes) {
  if (!budget || !owner || bytes > largeShare) return false;
  std::lock_guard lock(budget->mutex);
  const std::size_t have = Size();
  missing = bytes > have ? bytes - have : 1;
  if (!awaitingRoom) {
    budget->roomQueue.push_back(this);
    roomPlace = std::prev(budget->roomQueue.end());
    awaitingRoom = true;
    budget->roomWaiters.fetch_add(1, relaxed);
  }
  const std::size_t heldNow = budget->held.load(relaxed);
  const std::size_t free = budget->limit > heldNow ? budget->limit - heldNow : 0;
  // Nobody is shed in vain: the oldest that together cover what is missing, or none. Shares are
  // never smaller than a first read's buffer, so the walk is short unless what is missing could
  // not be covered anyway.
  std::size_t covered = free + budget->returning;
  auto& queued = budget->inputQueue;
  auto end = queued.begin();
  for (; covered < missing && end != queued.end(); ++end) {
    if (*end != this) covered += (*end)->Size();
  }
  if (covered < missing) return false;
  for (auto it = queued.begin(); it != end;) {
    Lease* victim = *it;
    const std::size_t share = victim->Size();
    if (victim == this || share == 0) {
      ++it;
      continue;
    }
    it = queued.erase(it);
    victim->queue = Queue::shed;
    victim->owed.fetch_add(share, relaxed);
    budget->returning += share;
    victim->owner->GiveUp();
  }
  return true;
}

void MemoryBudget::Lease::StopAwaitingRoom() {
  if (!budget || missing == 0) return;
  std::lock_guard lock(budget->mutex);
  missing = 0;
  if (!awaitingRoom) return;
  budget->roomQueue.erase(roomPlace);
  awaitingRoom = false;
  budget->roomWaiters.fetch_sub(1, relaxed);
}

bool MemoryBudget::Lease::Surrender() {
  if (!budget) return false;
  std::lock_guard lock(budget->mutex);
  if (queue == Queue::shed) {
    queue = Queue::none;
    givenUp = true;
    return true;
  }
  // Its request was read whole before the word came: what it holds is not coming back.
  budget->returning -= owed.exchange(0, relaxed);
  return false;
}

}  // namespace api::http
