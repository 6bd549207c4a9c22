// rotate <config dir> <worker> <workers> <rounds>: waits until standard input reaches its end (the start
// signal shared by every worker), then offers the successor tokens of its own generations, interleaved
// with the other workers' (generation = round * workers + worker + 1), as the Agent client does with each
// successor the service hands out. Exits 0 when every offer was stored or refused as not newer (an offer that found the lock busy is
// made again).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "filelock/filelock.h"
#include "tokenstore/store.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: rotate <config dir> <worker> <workers> <rounds>\n");
    return 2;
  }
  brev::tokenstore::Store store{argv[1], nullptr};
  const long worker = std::stol(argv[2]), workers = std::stol(argv[3]), rounds = std::stol(argv[4]);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (long r = 0; r < rounds; ++r) {
    const long gen = r * workers + worker + 1;
    auto current = store.Load();
    if (!current) {
      std::fprintf(stderr, "load: %s\n", current.error().what());
      return 1;
    }
    auto saved = store.SaveIfNewer(current->Token, "tok-" + std::to_string(gen), gen);
    // On a loaded machine fifteen other writers can hold the lock past its wait: that offer is simply
    // made again, as the order of what lands is what is under test, not how long a save waits.
    if (!saved && saved.error().Is(brev::filelock::ErrLockHeld)) {
      --r;
      continue;
    }
    if (!saved && !saved.error().Is(brev::tokenstore::ErrNotOlder)) {
      std::fprintf(stderr, "save: %s\n", saved.error().what());
      return 1;
    }
  }
  return 0;
}
