/*
 * Each subscriber made by Subscribe gets every event, in the order it was published, whether it
 * came through Publish or through the callable returned by Sink. A hub built with a capacity keeps
 * only that many of the newest events per subscriber and counts the ones it drops. SetLevel drops
 * events below the chosen level. Unsubscribe stops delivery but still lets the subscription hand
 * out what it holds, and it wakes a reader blocked in Next, which then returns nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "proxycore/engine_log.h"

namespace proxycore {
namespace {

TEST(ProxyCoreLog, EverySubscriberGetsEveryEventInOrder) {
  engineLogHub hub;
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  auto sink = hub.Sink();
  // The sink takes a level and a text, just like Publish, so it can be handed to code that only
  // knows the callable.
  sink(LogLevel::Info, "one");
  sink(LogLevel::Error, "two TUN");
  for (auto& s : {a, b}) {
    auto e1 = s->Next();
    auto e2 = s->Next();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->text, "one");
    EXPECT_EQ(e1->level, LogLevel::Info);
    EXPECT_EQ(e2->text, "two TUN");
    EXPECT_EQ(e2->level, LogLevel::Error);
  }
}

TEST(ProxyCoreLog, SlowReaderLosesTheOldestNotTheNewest) {
  engineLogHub hub(4);
  auto s = hub.Subscribe();
  // Ten events into a capacity of four: the first six are pushed out. Unsubscribing before the
  // drain loop lets Next end with nullopt once the four kept events are read, so the loop stops.
  for (int i = 0; i < 10; i++) hub.Publish(LogLevel::Info, std::to_string(i));
  hub.Unsubscribe(s);
  std::vector<std::string> got;
  while (auto e = s->Next()) got.push_back(e->text);
  EXPECT_EQ(got, (std::vector<std::string>{"6", "7", "8", "9"}));
  // Dropped is on the concrete subscription type, so the cast is needed. The count is 10 published
  // minus 4 kept.
  EXPECT_EQ(static_cast<engineLogSubscription*>(s.get())->Dropped(), 6u);
}

TEST(ProxyCoreLog, LevelFiltersAndSilentPublishesNothing) {
  struct Case {
    LogLevel level;
    std::vector<std::string> want;
  };
  // Debug lets all four through, Warning lets warning and error through, and Silent lets none
  // through.
  for (const auto& c : std::vector<Case>{
           {LogLevel::Debug, {"d", "i", "w", "e"}},
           {LogLevel::Warning, {"w", "e"}},
           {LogLevel::Silent, {}},
       }) {
    engineLogHub hub;
    hub.SetLevel(c.level);
    auto s = hub.Subscribe();
    hub.Publish(LogLevel::Debug, "d");
    hub.Publish(LogLevel::Info, "i");
    hub.Publish(LogLevel::Warning, "w");
    hub.Publish(LogLevel::Error, "e");
    hub.Unsubscribe(s);
    std::vector<std::string> got;
    while (auto e = s->Next()) got.push_back(e->text);
    EXPECT_EQ(got, c.want) << int(c.level);
  }
}

TEST(ProxyCoreLog, UnsubscribeWakesABlockedReaderAndStopsDelivery) {
  engineLogHub hub;
  auto s = hub.Subscribe();
  auto other = hub.Subscribe();
  // got starts out holding a value, so the later check only passes if Next really returned
  // nullopt.
  std::optional<LogEvent> got{LogEvent{}};
  std::thread reader([&] { got = s->Next(); });
  // The pause gives the reader time to block inside Next before Unsubscribe runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hub.Unsubscribe(s);
  reader.join();
  EXPECT_FALSE(got.has_value());
  hub.Publish(LogLevel::Error, "after");
  auto e = other->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "after");
  hub.Unsubscribe(s);  // twice: nothing happens
}

}  // namespace
}  // namespace proxycore
