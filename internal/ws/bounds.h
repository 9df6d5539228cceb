// What the hub link holds against its bounds, and the two decisions they make: whether
// reading pauses, and whether jobs wait to start. The link's I/O thread owns it.
//
// Everything counted lies in one place at a time, and moves between places by Move alone:
// a job is In from its reading until it is answered; a frame is Queued on an open
// connection until it is written or fails, and a job response that failed, or that came
// while no connection was open, is Kept until the next connection takes it (Queued again).
// An item's `units` (1 for a job or a job response, 0 for the other frames) and `bytes`
// (what it occupies) count in its place and nowhere else; None is outside every count.
//
// Reading pauses when one more job could not be kept for the next connection (the units
// reach maxUnits) or everything held passes maxBytes, and goes on once both are down to
// half. Jobs wait to start while the frames Queued pass maxBytes, until those are down to
// half: the hub reads slower than the jobs answer. Kept frames hold no start back: no
// connection may ever come to take them, and the jobs already read are the link's to
// answer; the read pause bounds the jobs they come from instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ws::detail {

class Bounds {
 public:
  enum Place : std::uint8_t { None, In, Queued, Kept, kPlaces };

  // One counted item: where it lies and what it counts there.
  struct Item {
    std::size_t units = 0;
    std::size_t bytes = 0;
    Place place = None;
  };

  Bounds(std::size_t maxUnits, std::size_t maxBytes) : maxUnits_(std::max<std::size_t>(maxUnits, 1)), maxBytes_(maxBytes) {}

  // Moves `item` from where it lies to `to`, and decides again.
  void Move(Item& item, Place to) {
    if (item.place != None) {
      units_[item.place] -= item.units;
      bytes_[item.place] -= item.bytes;
    }
    if (to != None) {
      units_[to] += item.units;
      bytes_[to] += item.bytes;
    }
    item.place = to;
    const std::size_t units = units_[In] + units_[Queued] + units_[Kept];
    const std::size_t bytes = bytes_[In] + bytes_[Queued] + bytes_[Kept];
    if (readPaused_ ? units <= maxUnits_ / 2 && bytes <= maxBytes_ / 2 : units >= maxUnits_ || bytes > maxBytes_) {
      readPaused_ = !readPaused_;
    }
    if (startsHeld_ ? bytes_[Queued] <= maxBytes_ / 2 : bytes_[Queued] > maxBytes_) startsHeld_ = !startsHeld_;
  }

  bool ReadPaused() const { return readPaused_; }
  bool StartsHeld() const { return startsHeld_; }
  // What lies in a place (for tests and the link's log).
  std::size_t Units(Place p) const { return units_[p]; }
  std::size_t Bytes(Place p) const { return bytes_[p]; }

 private:
  std::size_t maxUnits_;
  std::size_t maxBytes_;
  std::size_t units_[kPlaces] = {};
  std::size_t bytes_[kPlaces] = {};
  bool readPaused_ = false;
  bool startsHeld_ = false;
};

}  // namespace ws::detail
