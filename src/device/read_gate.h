#pragma once
// Keeps a flood from the device bounded, in time and in memory, where a library reads it for us.
//
// libsoup's WebSocket connection reads in a loop that returns to the thread's main loop only when the
// device pauses, and hands on every frame it finds. Between it and the connection sits a gated input
// stream that
// - answers "would block" after `turn_budget` bytes, so the loop returns and the thread's other work
//   (the stop signal, the tick) gets its turn before the next bytes are read;
// - answers "would block" while the gate is shut: while more events were handed on than the page has
//   taken. Nothing is then read from the connection, so the device's own TCP window slows it down, and
//   nothing is lost or reordered: the bytes wait in the kernel until the page catches up.
#include <gio/gio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace tarnwick::device {

// One event handed on: taken once the page has it. Taking it, or dropping it untaken, counts the event
// as taken; later calls do nothing. Any thread.
class EventReceipt {
 public:
  EventReceipt() = default;
  explicit EventReceipt(std::function<void()> on_taken) : on_taken_(std::move(on_taken)) {}
  EventReceipt(EventReceipt&& other) noexcept : on_taken_(std::exchange(other.on_taken_, nullptr)) {}
  EventReceipt& operator=(EventReceipt&& other) noexcept {
    if (this != &other) {
      taken();
      on_taken_ = std::exchange(other.on_taken_, nullptr);
    }
    return *this;
  }
  EventReceipt(const EventReceipt&) = delete;
  EventReceipt& operator=(const EventReceipt&) = delete;
  ~EventReceipt() { taken(); }

  void taken() {
    if (auto call = std::exchange(on_taken_, nullptr)) call();
  }

 private:
  std::function<void()> on_taken_;
};

// The gate of one connection: the count of events handed on and not taken.
class ReadGate : public std::enable_shared_from_this<ReadGate> {
 public:
  // Shut while `max_events` or more events, or `max_bytes` or more of them, are not taken. Wakes the
  // stream on `context`, the thread that reads it.
  ReadGate(std::size_t max_events, std::size_t max_bytes, GMainContext* context);
  ~ReadGate();
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Counts an event of `bytes` until its receipt is taken.
  EventReceipt hand_on(std::size_t bytes);

  bool shut() const;
  // Whether a read is waiting for the gate to open.
  bool holding() const { return holding_.load(); }
  std::size_t events_not_taken() const { return events_.load(); }

  // For the gated stream, on the reading thread: true when the read may go on; false when it must
  // wait, in which case the stream is woken once the gate opens.
  bool admit();
  void set_stream(GObject* input);  // weakly held

 private:
  void taken(std::size_t bytes);
  void wake();  // on the reading thread

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  GMainContext* context_;
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> holding_{false};
  GWeakRef stream_;
};

// `base` read through `gate`, giving the loop a turn after every `turn_budget` bytes. The output is
// base's own. Closing it closes `base`.
GIOStream* gated_io_stream_new(GIOStream* base, std::shared_ptr<ReadGate> gate, std::size_t turn_budget);

}  // namespace tarnwick::device
