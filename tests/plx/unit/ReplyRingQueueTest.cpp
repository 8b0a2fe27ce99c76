// The received-message queue: fragments, whole messages, pieces and peeks.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "RNXPLX/PLX/ReplyRingQueue.h"

namespace {

int Write(ReplyRingQueue& q, const std::string& s, bool eom) { return q.Write(s.data(), static_cast<int>(s.size()), eom); }

TEST(ReplyRingQueue, EmptyQueueGivesNothing) {
  ReplyRingQueue q;
  char buf[8];
  int size = 8;
  EXPECT_EQ(-1, q.Read(buf, &size));
  EXPECT_EQ(8, size);
  EXPECT_FALSE(q.HasData());
  EXPECT_FALSE(q.IsPendingFlush());
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(-1, q.Write(nullptr, 1, true));
}

TEST(ReplyRingQueue, FragmentsJoinUntilEndOfMessage) {
  ReplyRingQueue q;
  ASSERT_EQ(0, Write(q, "abc", false));
  EXPECT_FALSE(q.HasData());
  EXPECT_TRUE(q.IsPendingFlush());
  char buf[16];
  int size = 16;
  EXPECT_EQ(-1, q.Read(buf, &size));
  ASSERT_EQ(0, Write(q, "de", true));
  EXPECT_TRUE(q.HasData());
  EXPECT_FALSE(q.IsPendingFlush());
  size = 16;
  EXPECT_EQ(1, q.Read(buf, &size));
  EXPECT_EQ("abcde", std::string(buf, static_cast<size_t>(size)));
  EXPECT_TRUE(q.IsEmpty());
}

TEST(ReplyRingQueue, PiecesAndPeek) {
  ReplyRingQueue q;
  std::string message;
  for (int i = 0; i < 100; ++i) message += static_cast<char>('A' + i % 26);
  // Two fragments so that a piece ends inside the second one.
  ASSERT_EQ(0, Write(q, message.substr(0, 30), false));
  ASSERT_EQ(0, Write(q, message.substr(30), true));
  int size = 0;
  EXPECT_EQ(0, q.Read(nullptr, &size));
  EXPECT_EQ(100, size);
  std::string got;
  char buf[40];
  for (int expected : {0, 0, 1}) {
    size = 40;
    EXPECT_EQ(expected, q.Read(buf, &size));
    got.append(buf, static_cast<size_t>(size));
  }
  EXPECT_EQ(message, got);
  EXPECT_FALSE(q.HasData());
}

TEST(ReplyRingQueue, ZeroByteMessage) {
  ReplyRingQueue q;
  char c = 0;
  ASSERT_EQ(0, q.Write(&c, 0, true));
  int size = 0;
  EXPECT_EQ(0, q.Read(nullptr, &size));
  EXPECT_EQ(0, size);
  size = 10;
  char buf[10];
  EXPECT_EQ(1, q.Read(buf, &size));
  EXPECT_EQ(0, size);
  EXPECT_FALSE(q.HasData());
}

TEST(ReplyRingQueue, FifteenMessagesFillTheRing) {
  ReplyRingQueue q;
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, Write(q, std::string(1, static_cast<char>('a' + i)), true)) << i;
  EXPECT_EQ(-1, Write(q, "x", true));
  EXPECT_EQ(-1, Write(q, "x", false));
  char buf[4];
  int size = 4;
  ASSERT_EQ(1, q.Read(buf, &size));
  EXPECT_EQ('a', buf[0]);
  EXPECT_EQ(0, Write(q, "p", true));
  // Order survives the wrap-around.
  std::string got;
  while (q.HasData()) {
    size = 4;
    ASSERT_EQ(1, q.Read(buf, &size));
    got.append(buf, static_cast<size_t>(size));
  }
  EXPECT_EQ("bcdefghijklmnop", got);
}

// A full ring makes room by dropping its oldest message, also one that was
// half read; the rest stay in order and the message still arriving is kept.
TEST(ReplyRingQueue, DropOldestMakesRoom) {
  ReplyRingQueue q;
  EXPECT_FALSE(q.DropOldest());
  ASSERT_EQ(0, Write(q, "AAAA", true));
  for (int i = 1; i < 15; ++i) ASSERT_EQ(0, Write(q, std::string(1, static_cast<char>('a' + i)), true)) << i;
  EXPECT_TRUE(q.IsFull());
  char buf[4];
  int size = 2;
  ASSERT_EQ(0, q.Read(buf, &size));   // "AA" of the oldest taken, "AA" left
  EXPECT_TRUE(q.DropOldest());
  EXPECT_FALSE(q.IsFull());
  ASSERT_EQ(0, Write(q, "p", false));
  EXPECT_TRUE(q.DropOldest());
  ASSERT_EQ(0, Write(q, "q", true));
  std::string got;
  while (q.HasData()) {
    size = 4;
    ASSERT_EQ(1, q.Read(buf, &size));
    got.append(buf, static_cast<size_t>(size));
  }
  EXPECT_EQ("cdefghijklmnopq", got);
}

// A message whose arriving part is discarded never completes with it: the
// next fragments start a message of their own.
TEST(ReplyRingQueue, DiscardPartialDropsOnlyTheArrivingMessage) {
  ReplyRingQueue q;
  ASSERT_EQ(0, Write(q, "whole", true));
  ASSERT_EQ(0, Write(q, "AAAA", false));
  q.DiscardPartial();
  EXPECT_FALSE(q.IsPendingFlush());
  ASSERT_EQ(0, Write(q, "next", true));
  char buf[8];
  for (const char* expected : {"whole", "next"}) {
    int size = sizeof(buf);
    ASSERT_EQ(1, q.Read(buf, &size));
    EXPECT_EQ(expected, std::string(buf, static_cast<size_t>(size)));
  }
  q.DiscardPartial();   // nothing arriving: nothing happens
  EXPECT_TRUE(q.IsEmpty());
}

TEST(ReplyRingQueue, ClearAfterPartialReads) {
  ReplyRingQueue q;
  ASSERT_EQ(0, Write(q, "0123456789", true));
  ASSERT_EQ(0, Write(q, "tail", false));
  char buf[4];
  int size = 4;
  ASSERT_EQ(0, q.Read(buf, &size));
  q.Clear();
  EXPECT_TRUE(q.IsEmpty());
  ASSERT_EQ(0, Write(q, "new", true));
  size = 4;
  EXPECT_EQ(1, q.Read(buf, &size));
  EXPECT_EQ("new", std::string(buf, static_cast<size_t>(size)));
}

// One writer thread and one reader thread, no lock: every byte arrives once,
// in order (ThreadSanitizer checks the hand-over).
TEST(ReplyRingQueue, OneWriterOneReader) {
  ReplyRingQueue q;
  constexpr int kMessages = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kMessages;) {
      const std::string m = std::to_string(i);
      if (Write(q, m.substr(0, 1), false) != 0) {
        std::this_thread::yield();
        continue;
      }
      while (Write(q, m.substr(1), true) != 0) std::this_thread::yield();
      ++i;
    }
  });
  for (int i = 0; i < kMessages;) {
    char buf[16];
    int size = sizeof(buf);
    if (q.Read(buf, &size) != 1) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(std::to_string(i), std::string(buf, static_cast<size_t>(size)));
    ++i;
  }
  writer.join();
}

}  // namespace
