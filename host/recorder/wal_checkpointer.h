// Moves the recorder's write-ahead log back into the database file on a
// thread and connection of its own, so that the writer thread never waits for
// a checkpoint (SQLite's automatic checkpoint runs inside the COMMIT that
// crosses its threshold, and took a fifth of the writer's time in a flood).
//
// Checkpoints are PASSIVE: they copy what no reader still needs and never
// block the writer; the log starts again from its beginning at the writer's
// next transaction once everything was copied. journal_size_limit then keeps
// the file from staying at its peak size.
//
// Thread safety: Nudge may be called from any thread; Start and Stop from
// the owner's thread. Failure: a checkpoint that fails is retried at the
// next nudge or period; the first failure is reported on standard error.
#pragma once

#include <string>
#include <thread>

#include "platform/cond_var.h"
#include "platform/mutex.h"

struct sqlite3;

namespace host {

class CWalCheckpointer {
 public:
  CWalCheckpointer() = default;
  ~CWalCheckpointer();  // Stop()
  CWalCheckpointer(const CWalCheckpointer&) = delete;
  CWalCheckpointer& operator=(const CWalCheckpointer&) = delete;

  // Opens a second connection to `path` and starts the thread. False with
  // `*error` when the database cannot be opened.
  bool Start(const std::string& path, std::string* error);

  // Asks for a checkpoint soon (the writer calls it when the log has grown).
  void Nudge();

  // Runs one last checkpoint, stops the thread and closes the connection.
  void Stop();

  // Checkpoints run so far.
  uint64_t checkpoints() const;

 private:
  void Loop();

  // The thread's own connection: opened before the thread starts and closed
  // after it ended, so no lock.
  sqlite3* db_ = nullptr;
  mutable platform::Mutex mutex_;
  platform::CondVar wake_;  // nudged or stopping
  bool nudged_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  uint64_t checkpoints_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;  // the owner's thread (Start, Stop)
};

}  // namespace host
