#include "platform/os/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

using platform::os::UniqueFd;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OneOwnerClosesTheDescriptorOnceAndReleaseHandsItOver) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int read_end = ends[0];
  const int write_end = ends[1];
  {
    UniqueFd first(read_end);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), read_end);
    UniqueFd third;
    third = std::move(second);  // the moved-from owner no longer closes it
    EXPECT_FALSE(second.Valid());
    EXPECT_TRUE(IsOpen(read_end));

    UniqueFd writer(write_end);
    EXPECT_EQ(writer.Release(), write_end);
    EXPECT_FALSE(writer.Valid());
  }
  EXPECT_FALSE(IsOpen(read_end));
  EXPECT_TRUE(IsOpen(write_end));  // released: the caller owns it now

  UniqueFd owner(write_end);
  owner.Reset();  // closes now, not at the end of the scope
  EXPECT_FALSE(IsOpen(write_end));
  EXPECT_FALSE(owner.Valid());
}

}  // namespace
