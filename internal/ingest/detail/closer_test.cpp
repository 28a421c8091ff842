// Files handed to the closer are closed by the time Wait returns, and at the latest
// when the closer goes: the write end of a pipe, closed, gives its reader the end.
#include "ingest/detail/closer.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ingest::detail {
namespace {

// A pipe: {read end, write end}.
std::pair<base::Fd, base::Fd> Pipe() {
  std::array<int, 2> fds{-1, -1};
#ifdef _WIN32
  EXPECT_EQ(::_pipe(fds.data(), 4096, _O_BINARY), 0);
#else
  EXPECT_EQ(::pipe(fds.data()), 0);
#endif
  return {base::Fd(fds[0]), base::Fd(fds[1])};
}

// Whether the pipe's writer is gone: a read at the end gives nothing (it would wait
// while a writer is open, so nothing must have been written).
bool WriterClosed(const base::Fd& reader) {
  char c;
#ifdef _WIN32
  return ::_read(reader.get(), &c, 1) == 0;
#else
  return ::read(reader.get(), &c, 1) == 0;
#endif
}

TEST(CloserTest, WaitReturnsOnceEveryFileHandedOverIsClosed) {
  Closer closer;
  closer.Wait();  // nothing handed over yet, no thread started: returns at once
  for (int round = 0; round < 3; ++round) {
    std::vector<base::Fd> readers;
    for (int i = 0; i < 5; ++i) {
      auto [r, w] = Pipe();
      closer.Close(std::move(w));
      readers.push_back(std::move(r));
    }
    closer.Wait();
    for (const auto& r : readers)
      EXPECT_TRUE(WriterClosed(r)) << "round " << round;
  }
}

TEST(CloserTest, WhatIsLeftIsClosedWhenTheCloserGoes) {
  std::vector<base::Fd> readers;
  {
    Closer closer;
    // Handed over from several threads at once, as filings of several items would.
    std::vector<std::thread> givers;
    std::vector<base::Fd> writers;
    for (int i = 0; i < 8; ++i) {
      auto [r, w] = Pipe();
      readers.push_back(std::move(r));
      writers.push_back(std::move(w));
    }
    for (auto& w : writers)
      givers.emplace_back([&closer, w = std::move(w)]() mutable { closer.Close(std::move(w)); });
    for (auto& t : givers)
      t.join();
  }
  for (const auto& r : readers)
    EXPECT_TRUE(WriterClosed(r));
}

}  // namespace
}  // namespace ingest::detail
