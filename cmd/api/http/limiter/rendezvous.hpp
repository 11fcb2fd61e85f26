#pragma once

// Rendezvous queues for hand-overs between tasks.
//
// A send completes only when a receiver takes the item. The senders in this system never wait
// for that completion themselves: each send is a short-lived task that parks its item until a
// receiver comes. Such a parked sender is kept here as an entry of a FIFO list, which is exactly
// what a blocked sender task would be, without a task's cost.
//
// A receiver always races two queues (an acquirer its grant and failure queues, the manager loop
// its acquire and release queues); the race takes exactly one item, so nothing is ever taken and
// dropped. Parking, taking and handing over are O(1) however many senders or receivers
// wait. Queues raced together share one lock, so a race is decided under a single hold.
//
// A waiting coroutine is completed by posting its handler to the handler's associated executor,
// never inline in the sender. A long-lived receiver of its own kind (ReceiverBase) may instead
// take the item on the sender's thread, as the limiter's manager loop does.

#include "cmd/api/http/limiter/spin_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cassert>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace api::http {

namespace detail {

struct ReceiverBase;

// A receiver's place in one queue's list of waiting receivers.
struct ReceiverHook {
  ReceiverHook* Prev = nullptr;
  ReceiverHook* Next = nullptr;
  ReceiverBase* Owner = nullptr;
  bool Linked = false;
};

// A doubly linked FIFO of hooks: O(1) push, pop and removal from the middle.
class ReceiverList {
 public:
  bool Empty() const { return head == nullptr; }
  void PushBack(ReceiverHook& h) {
    h.Prev = tail;
    h.Next = nullptr;
    (tail ? tail->Next : head) = &h;
    tail = &h;
    h.Linked = true;
  }
  void Remove(ReceiverHook& h) {
    if (!h.Linked) return;
    (h.Prev ? h.Prev->Next : head) = h.Next;
    (h.Next ? h.Next->Prev : tail) = h.Prev;
    h.Prev = h.Next = nullptr;
    h.Linked = false;
  }
  ReceiverHook* Front() const { return head; }

 private:
  ReceiverHook* head = nullptr;
  ReceiverHook* tail = nullptr;
};

// A receiver parked on one or two queues ("lanes"). Whoever hands it an item first unlinks it
// from every list it is in, under the shared lock, so that it can be completed only once.
struct ReceiverBase {
  ReceiverHook Hooks[2];
  ReceiverList* Lists[2] = {nullptr, nullptr};

  ReceiverBase() { Hooks[0].Owner = Hooks[1].Owner = this; }
  virtual ~ReceiverBase() = default;

  void UnlinkAll() {
    for (int lane = 0; lane < 2; ++lane) {
      if (Lists[lane]) Lists[lane]->Remove(Hooks[lane]);
    }
  }
  // Takes the item (a T of that lane's queue, to be moved from). Called without the lock.
  virtual void Deliver(int lane, void* item) = 0;
  // Completes the receiver with an error (its queue was closed).
  virtual void Fail(boost::system::error_code ec) = 0;
  // Drops the receiver without completing it (its queue is being destroyed).
  virtual void Discard() = 0;
};

template <class Handler, class Executor, class Value>
void PostCompletion(Handler handler, Executor work, boost::system::error_code ec, Value value) {
  auto ex = boost::asio::get_associated_executor(handler, work);
  boost::asio::post(ex, [h = std::move(handler), ec, v = std::move(value)]() mutable {
    std::move(h)(ec, std::move(v));
  });
}

}  // namespace detail

template <class T>
class RendezvousQueue {
 public:
  explicit RendezvousQueue(SpinMutex& lock) : sharedLock(lock) {}
  RendezvousQueue(const RendezvousQueue&) = delete;
  RendezvousQueue& operator=(const RendezvousQueue&) = delete;

  ~RendezvousQueue() {
    // Receivers still parked when the queue goes away belong to tasks that can never resume.
    while (auto* h = receivers.Front()) {
      auto* r = h->Owner;
      r->UnlinkAll();
      r->Discard();
    }
  }

  // Starts a short-lived sender of item: it is handed to the first waiting receiver, or parked
  // until one comes. Never blocks the caller.
  void Send(T item) {
    std::unique_lock guard(sharedLock);
    if (!receivers.Empty()) {
      handToFirst(guard, item);
      return;
    }
    parked.push_back(std::move(item));
  }

  // Hands item to the first waiting receiver, if one waits; otherwise leaves it with the caller.
  bool TrySendToWaiting(T& item) {
    std::unique_lock guard(sharedLock);
    if (receivers.Empty()) return false;
    handToFirst(guard, item);
    return true;
  }

  // Wakes every waiting receiver with operation_aborted. Parked items can still be received.
  void Close() {
    std::unique_lock guard(sharedLock);
    closed = true;
    std::deque<detail::ReceiverBase*> woken;
    while (auto* h = receivers.Front()) {
      auto* r = h->Owner;
      r->UnlinkAll();
      woken.push_back(r);
    }
    guard.unlock();
    for (auto* r : woken) r->Fail(boost::asio::error::operation_aborted);
  }

  SpinMutex& Lock() const { return sharedLock; }

  // Under Lock():
  bool HasParked() const { return !parked.empty(); }
  bool IsClosed() const { return closed; }
  T TakeParked() {
    T item = std::move(parked.front());
    parked.pop_front();
    return item;
  }
  detail::ReceiverList& Receivers() { return receivers; }

 private:
  // Takes the first waiting receiver out of every list it is in, then hands it item outside the
  // lock.
  void handToFirst(std::unique_lock<SpinMutex>& guard, T& item) {
    auto* h = receivers.Front();
    auto* r = h->Owner;
    int lane = static_cast<int>(h - r->Hooks);
    r->UnlinkAll();
    guard.unlock();
    r->Deliver(lane, &item);
  }

  SpinMutex& sharedLock;
  std::deque<T> parked;
  detail::ReceiverList receivers;
  bool closed = false;
};

namespace detail {

template <class A, class B, class Handler, class Executor>
class EitherReceiver final : public ReceiverBase {
 public:
  EitherReceiver(Handler&& h, const Executor& ex)
      : handler(std::move(h)), workGuard(boost::asio::make_work_guard(ex)) {}

  void Deliver(int lane, void* item) override {
    std::variant<A, B> v = lane == 0
        ? std::variant<A, B>(std::in_place_index<0>, std::move(*static_cast<A*>(item)))
        : std::variant<A, B>(std::in_place_index<1>, std::move(*static_cast<B*>(item)));
    complete({}, std::move(v));
  }
  void Fail(boost::system::error_code ec) override { complete(ec, {}); }
  void Discard() override { delete this; }

 private:
  void complete(boost::system::error_code ec, std::variant<A, B> v) {
    Handler h = std::move(handler);
    // The work guard goes only after the completion is queued: the receiver's io_context must not
    // see itself out of work in between and stop.
    auto work = std::move(workGuard);
    delete this;
    PostCompletion(std::move(h), work.get_executor(), ec, std::move(v));
  }

  Handler handler;
  boost::asio::executor_work_guard<Executor> workGuard;
};

}  // namespace detail

// Parks a long-lived receiver on both queues unless an item is already parked in either; returns
// whether it was parked. The check and the parking are one step under the shared lock, so an item
// sent meanwhile is either seen here or handed to the receiver.
template <class A, class B>
bool ParkReceiver(RendezvousQueue<A>& a, RendezvousQueue<B>& b, detail::ReceiverBase& r) {
  assert(&a.Lock() == &b.Lock());
  std::lock_guard guard(a.Lock());
  if (a.HasParked() || b.HasParked()) return false;
  r.Lists[0] = &a.Receivers();
  r.Lists[1] = &b.Receivers();
  a.Receivers().PushBack(r.Hooks[0]);
  b.Receivers().PushBack(r.Hooks[1]);
  return true;
}

// Takes one parked item from a or b without waiting; when both have one, pickFirst() decides.
template <class A, class B, class PickFirst>
std::optional<std::variant<A, B>> TryReceiveEither(RendezvousQueue<A>& a, RendezvousQueue<B>& b,
                                                   PickFirst&& pickFirst) {
  assert(&a.Lock() == &b.Lock());
  std::lock_guard guard(a.Lock());
  bool readyA = a.HasParked();
  bool readyB = b.HasParked();
  if (readyA && readyB) (pickFirst() ? readyB : readyA) = false;
  if (readyA) return std::variant<A, B>(std::in_place_index<0>, a.TakeParked());
  if (readyB) return std::variant<A, B>(std::in_place_index<1>, b.TakeParked());
  return std::nullopt;
}

// Waits until an item can be taken from a or b and completes with exactly that one item:
// void(error_code, std::variant<A, B>). When both have an item, pickFirst() decides. Completes
// with operation_aborted when nothing is parked and either queue is closed.
template <class A, class B, class PickFirst, class Executor, class CompletionToken>
auto async_receive_either(RendezvousQueue<A>& a, RendezvousQueue<B>& b, PickFirst pickFirst,
                          const Executor& ex, CompletionToken&& token) {
  using Signature = void(boost::system::error_code, std::variant<A, B>);
  return boost::asio::async_initiate<CompletionToken, Signature>(
      [&a, &b, pickFirst, ex](auto handler) mutable {
        using Handler = decltype(handler);
        assert(&a.Lock() == &b.Lock());
        std::unique_lock guard(a.Lock());
        bool readyA = a.HasParked();
        bool readyB = b.HasParked();
        if (readyA && readyB) (pickFirst() ? readyB : readyA) = false;
        if (readyA || readyB || a.IsClosed() || b.IsClosed()) {
          boost::system::error_code ec;
          std::variant<A, B> v;
          if (readyA) {
            v.template emplace<0>(a.TakeParked());
          } else if (readyB) {
            v.template emplace<1>(b.TakeParked());
          } else {
            ec = boost::asio::error::operation_aborted;
          }
          guard.unlock();
          detail::PostCompletion(std::move(handler), ex, ec, std::move(v));
          return;
        }
        auto* r = new detail::EitherReceiver<A, B, Handler, Executor>(std::move(handler), ex);
        r->Lists[0] = &a.Receivers();
        r->Lists[1] = &b.Receivers();
        a.Receivers().PushBack(r->Hooks[0]);
        b.Receivers().PushBack(r->Hooks[1]);
      },
      token);
}

}  // namespace api::http
