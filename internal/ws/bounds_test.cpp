#include "ws/bounds.h"

#include <gtest/gtest.h>

#include <vector>

namespace ws::detail {
namespace {

// Four jobs or responses, or 1000 bytes.
Bounds small() { return Bounds(4, 1000); }

Bounds::Item job(std::size_t bytes = 10) { return {1, bytes, Bounds::None}; }
Bounds::Item frame(std::size_t bytes = 10) { return {0, bytes, Bounds::None}; }

TEST(Bounds, ReadingPausesWhenOneMoreJobCouldNotBeKeptAndGoesOnAtHalf) {
  Bounds b = small();
  std::vector<Bounds::Item> jobs(4, job());
  for (int i = 0; i < 3; ++i) b.Move(jobs[i], Bounds::In);
  EXPECT_FALSE(b.ReadPaused());
  b.Move(jobs[3], Bounds::In);
  EXPECT_TRUE(b.ReadPaused());
  // A job's answer takes its place: still four to deliver, in any place.
  Bounds::Item answer = job();
  b.Move(jobs[0], Bounds::None);
  b.Move(answer, Bounds::Kept);
  EXPECT_TRUE(b.ReadPaused());
  b.Move(answer, Bounds::Queued);
  EXPECT_TRUE(b.ReadPaused());
  b.Move(answer, Bounds::None);  // written: three left, still above half
  EXPECT_TRUE(b.ReadPaused());
  b.Move(jobs[1], Bounds::None);
  EXPECT_FALSE(b.ReadPaused());
  // Frames other than answers count by their bytes only.
  Bounds::Item beat = frame();
  b.Move(beat, Bounds::Queued);
  EXPECT_EQ(b.Units(Bounds::Queued), 0u);
  EXPECT_EQ(b.Bytes(Bounds::Queued), 10u);
  EXPECT_FALSE(b.ReadPaused());
}

TEST(Bounds, ReadingPausesPastTheBytesAndGoesOnAtHalf) {
  Bounds b = small();
  Bounds::Item request = job(600), answer = job(600);
  b.Move(request, Bounds::In);
  EXPECT_FALSE(b.ReadPaused());
  b.Move(answer, Bounds::Kept);
  EXPECT_TRUE(b.ReadPaused());
  b.Move(request, Bounds::None);  // 600 left: not yet half
  EXPECT_TRUE(b.ReadPaused());
  b.Move(answer, Bounds::Queued);
  EXPECT_TRUE(b.ReadPaused());
  b.Move(answer, Bounds::None);
  EXPECT_FALSE(b.ReadPaused());
}

// Only frames queued on an open connection hold starts back, however large what is kept.
TEST(Bounds, OnlyQueuedFramesHoldStartsBack) {
  Bounds b = small();
  Bounds::Item big = job(5000);
  b.Move(big, Bounds::Kept);
  EXPECT_FALSE(b.StartsHeld());
  EXPECT_TRUE(b.ReadPaused());
  b.Move(big, Bounds::Queued);  // the next connection takes it
  EXPECT_TRUE(b.StartsHeld());
  Bounds::Item other = job(600);
  b.Move(other, Bounds::Queued);
  b.Move(big, Bounds::Kept);  // the connection broke
  EXPECT_TRUE(b.StartsHeld()) << "600 bytes queued: not yet down to half";
  b.Move(other, Bounds::None);
  EXPECT_FALSE(b.StartsHeld());
  b.Move(big, Bounds::None);
  for (auto p : {Bounds::In, Bounds::Queued, Bounds::Kept}) {
    EXPECT_EQ(b.Units(p), 0u);
    EXPECT_EQ(b.Bytes(p), 0u);
  }
  EXPECT_FALSE(b.ReadPaused());
}

}  // namespace
}  // namespace ws::detail
