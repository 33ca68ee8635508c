#pragma once
// Counts of the process's threads and open descriptors, for "nothing left
// behind" checks: compare a count after some work with the one before.
namespace brenvoy::test {

// Entries of a folder such as /proc/<pid>/fd, "." and ".." not counted; 0
// when it cannot be read.
int CountEntries(const char* dir);

int CountThreads();      // entries of /proc/self/task
int CountDescriptors();  // entries of /proc/self/fd (the one reading them included)

}  // namespace brenvoy::test
