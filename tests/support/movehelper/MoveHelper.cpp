// orvix-move-helper FROM TO [exdev]: one job-file move as the post-handling makes it, in
// a process of its own that a test may kill mid-way. It first removes the leftover
// copies of dead moves in TO's folder (a line "removed PATH" each), as every pass of the
// post-handling does, then moves FROM to TO across file systems (with "exdev" the rename
// is refused as between two file systems, for hosts whose folders share one). Exit code
// 0 when moved, 1 when not, 2 for wrong arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/FileOps.h"
#include "tests/support/FaultyFileOps.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string from = argv[1], to = argv[2];
  FaultyFileOps ops;
  if (argc == 4 && std::string(argv[3]) == "exdev") ops.exdevFrom = from;
  std::vector<std::string> removed;
  platform::RemoveLeftoverMoveCopies(platform::FolderOf(to), removed);
  for (const std::string& path : removed) std::printf("removed %s\n", path.c_str());
  std::fflush(stdout);
  const bool moved = platform::MoveFileEx(from, to, platform::MOVEFILE_COPY_ALLOWED | platform::MOVEFILE_WRITE_THROUGH);
  return moved ? 0 : 1;
}
