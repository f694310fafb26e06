#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state/session_guard.h"

namespace velanto::state {
namespace {

TEST(SessionGuardTest, LifecycleAndJsonForm) {
  SessionGuard guard;
  EXPECT_FALSE(guard.is_active());
  EXPECT_EQ(guard.current_meta(), std::nullopt);
  EXPECT_EQ(toJson(guard.current_meta()).dump(), "null");

  EXPECT_EQ(guard.approve("s-1", "Ana"), (SessionMeta{"s-1", "Ana"}));
  EXPECT_TRUE(guard.is_active());
  EXPECT_EQ(toJson(guard.current_meta()).dump(), R"({"session_id":"s-1","actor_name":"Ana"})");

  // A second approval replaces the first without an end in between.
  guard.approve("s-2", "Bot");
  EXPECT_EQ(guard.current_meta(), (SessionMeta{"s-2", "Bot"}));

  guard.clear();
  EXPECT_FALSE(guard.is_active());
  EXPECT_EQ(guard.current_meta(), std::nullopt);
  guard.clear();  // clearing an inactive guard is harmless
  EXPECT_FALSE(guard.is_active());

  // Empty texts are stored as given and still arm the guard.
  guard.approve("", "");
  EXPECT_TRUE(guard.is_active());
  EXPECT_EQ(guard.current_meta(), (SessionMeta{"", ""}));
}

// Whoever sees the flag raised must also find metadata, and the two texts of
// one approval are never mixed with another's.
TEST(SessionGuardTest, ReadersNeverSeeTornOrMissingMetadata) {
  SessionGuard guard;
  constexpr int kApprovals = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> problems{0};
  std::atomic<long> sightings{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (!guard.is_active()) continue;
        const auto meta = guard.current_meta();  // nothing clears in this test
        if (!meta) {
          ++problems;
          continue;
        }
        ++sightings;
        // session "s-N" always travels with actor "actor-N"
        if (meta->session_id.substr(2) != meta->actor_name.substr(6)) ++problems;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < kApprovals; ++i) guard.approve("s-" + std::to_string(i), "actor-" + std::to_string(i));
  });
  writer.join();
  // Let the readers see the final state at least once.
  while (sightings.load() == 0) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(problems.load(), 0);
  EXPECT_EQ(guard.current_meta(), (SessionMeta{"s-19999", "actor-19999"}));
}

TEST(SessionGuardTest, ConcurrentApproveAndClearEndConsistent) {
  SessionGuard guard;
  std::atomic<int> problems{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        if ((i + t) % 2 == 0) {
          const std::string n = std::to_string(t * 100000 + i);
          guard.approve("s-" + n, "actor-" + n);
        } else {
          guard.clear();
        }
        if (const auto meta = guard.current_meta(); meta && meta->session_id.substr(2) != meta->actor_name.substr(6))
          ++problems;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(problems.load(), 0);
  // Quiescent: the flag and the metadata agree.
  EXPECT_EQ(guard.is_active(), guard.current_meta().has_value());
  guard.clear();
  EXPECT_EQ(guard.current_meta(), std::nullopt);
}

// A stroke runs only under the approval it was asked in, and once clear()
// has returned no stroke is running or will run.
TEST(SessionGuardTest, StrokesBelongToOneApprovalAndClearWaitsForTheRunningOne) {
  SessionGuard guard;
  int sent = 0;
  auto stroke = [&sent] { ++sent; };
  const std::uint64_t before = guard.epoch();
  EXPECT_FALSE(guard.send_stroke(before, stroke));  // nothing approved
  guard.approve("s-1", "Ana");
  const std::uint64_t first = guard.epoch();
  EXPECT_FALSE(guard.send_stroke(before, stroke));  // asked before the approval
  EXPECT_TRUE(guard.send_stroke(first, stroke));
  guard.approve("s-2", "Bot");                     // replaced without an end
  EXPECT_FALSE(guard.send_stroke(first, stroke));
  const std::uint64_t second = guard.epoch();
  guard.clear();
  EXPECT_FALSE(guard.send_stroke(second, stroke));
  guard.approve("s-3", "Ana");
  EXPECT_FALSE(guard.send_stroke(second, stroke));  // an older approval stays refused
  EXPECT_EQ(sent, 1);

  // clear() from another thread while a stroke is being sent: it returns
  // only after the stroke has finished.
  const std::uint64_t third = guard.epoch();
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::thread sender([&] {
    guard.send_stroke(third, [&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
  });
  while (!inside) std::this_thread::yield();
  guard.clear();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(guard.is_active());
  sender.join();
}

}  // namespace
}  // namespace velanto::state
