// Folder syncs that write_atomic leaves for later, so that a writer of many files into a few
// folders syncs each folder once instead of after every rename into it.
#pragma once

#include <mutex>
#include <vector>

#include "feed/cache.h"

namespace kvt::cache {

// The folders noted by write_atomic on the threads holding a Scope of this: each is synced once,
// by sync(). A pull writes some forty files into two folders; syncing them once before its
// manifest keeps every file the manifest names as durable as before. Threads may share one.
class FolderSyncs {
 public:
  // While alive, write_atomic on this thread notes its folder in `syncs` instead of syncing it;
  // `syncs` must outlive the scope.
  class Scope {
   public:
    explicit Scope(FolderSyncs& syncs);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FolderSyncs* previous_;
  };

  // Notes a folder to sync later (what write_atomic does under a Scope); a folder noted before
  // is not noted again.
  void note(const Path& folder);
  // Syncs every folder noted so far, each once, in the order first noted, and forgets them; the
  // first failure ends it.
  [[nodiscard]] Result<void> sync();

 private:
  std::mutex mutex_;  // guards folders_
  std::vector<Path> folders_;
};

}  // namespace kvt::cache
