#include "host/recorder/wal_checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace host {

namespace {

// Even without a nudge the log is copied back this often, so that an idle
// host leaves a small log behind.
constexpr std::chrono::milliseconds kPeriod(1000);
// While the log holds nothing new the period doubles up to this, so that an
// idle host does not wake (and take the database's locks) every second; a
// nudge or new frames bring it back to kPeriod.
constexpr std::chrono::milliseconds kIdlePeriod(32000);

}  // namespace

CWalCheckpointer::~CWalCheckpointer() { Stop(); }

bool CWalCheckpointer::Start(const std::string& path, std::string* error) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path +
             " for checkpoints: " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // Readers (agent-host events) hold the database only for a moment.
  sqlite3_busy_timeout(db_, 1000);
  {
    platform::MutexLock lock(&mutex_);
    stopping_ = false;
  }
  thread_ = std::thread(&CWalCheckpointer::Loop, this);
  return true;
}

void CWalCheckpointer::Nudge() {
  platform::MutexLock lock(&mutex_);
  if (nudged_) return;
  nudged_ = true;
  wake_.NotifyOne();
}

void CWalCheckpointer::Stop() {
  {
    platform::MutexLock lock(&mutex_);
    stopping_ = true;
    wake_.NotifyOne();
  }
  if (thread_.joinable()) thread_.join();
  sqlite3_close(db_);
  db_ = nullptr;
}

uint64_t CWalCheckpointer::checkpoints() const {
  platform::MutexLock lock(&mutex_);
  return checkpoints_;
}

void CWalCheckpointer::Loop() {
  bool reported = false;
  std::chrono::milliseconds period = kPeriod;
  int last_log = -1;
  for (;;) {
    bool last = false;
    bool nudged = false;
    {
      platform::MutexLock lock(&mutex_);
      const auto deadline = std::chrono::steady_clock::now() + period;
      while (!nudged_ && !stopping_) {
        if (!wake_.WaitUntil(&mutex_, deadline)) break;
      }
      nudged = nudged_;
      nudged_ = false;
      last = stopping_;
    }
    int log = -1;
    int copied = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // Everything in the log copied, and no frame added since the last look:
    // look again later.
    const bool idle = rc == SQLITE_OK && !nudged && log == copied && log == last_log;
    period = idle ? std::min(period * 2, kIdlePeriod) : kPeriod;
    last_log = log;
    // SQLITE_BUSY: another checkpoint is running; the next one catches up.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && !reported) {
      std::fprintf(stderr,
                   "agent-host: checkpoint of the database failed: %s (retried; further "
                   "failures not shown)\n",
                   sqlite3_errmsg(db_));
      reported = true;
    }
    {
      platform::MutexLock lock(&mutex_);
      ++checkpoints_;
    }
    if (last) return;
  }
}

}  // namespace host
