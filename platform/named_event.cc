#include "platform/named_event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/object_check.h"

namespace platform {
namespace {

constexpr mode_t kEventMode = 0660;

// A POSIX named semaphore used as one auto-reset flag.
class SemaphoreEvent : public INamedEvent {
 public:
  explicit SemaphoreEvent(sem_t* sem) : sem_(sem) {}
  ~SemaphoreEvent() override { sem_close(sem_); }

  void Signal() override {
    // Posting only while not signalled keeps the value at 0 or 1 (apart from
    // two signallers racing between the two calls; Wait drains the extra).
    int value = 0;
    if (sem_getvalue(sem_, &value) == 0 && value > 0) return;
    sem_post(sem_);
  }

  void Wait() override {
    while (sem_wait(sem_) != 0 && errno == EINTR) {
    }
    // Several signals given before this wait count as one.
    while (sem_trywait(sem_) == 0) {
    }
  }

 private:
  sem_t* sem_;
};

}  // namespace

std::string NamedEventSemaphoreName(const std::string& name) { return "/Global_" + name; }

std::unique_ptr<INamedEvent> OpenNamedEvent(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return nullptr;
  const std::string sem_name = NamedEventSemaphoreName(name);
  const std::string file = "/dev/shm/sem." + sem_name.substr(1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An existing semaphore is used only when it is the agent's own and of
    // the size sem_open maps: anyone can create the name first, and
    // sem_open would map a short file whose first use raises SIGBUS. The
    // file cannot be swapped between this check and sem_open: /dev/shm is
    // sticky, so only its owner (the agent, a member of its group, or root)
    // may remove or rename it.
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
      std::string why;
      struct stat st;
      const bool own = fd >= 0 && ::fstat(fd, &st) == 0 && IsOwnObject(st, &why) &&
                       st.st_size == static_cast<off_t>(sizeof(sem_t));
      if (fd >= 0) ::close(fd);
      if (own) {
        sem_t* sem = sem_open(sem_name.c_str(), 0);
        if (sem != SEM_FAILED) return std::make_unique<SemaphoreEvent>(sem);
        if (errno != ENOENT) return nullptr;
        continue;
      }
      // Someone else's, or damaged: made anew where this process may remove
      // it; otherwise no event (the queue then polls).
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return nullptr;
    }
    // Created exclusively, so that the mode is set by the process that
    // created it.
    sem_t* sem = sem_open(sem_name.c_str(), O_CREAT | O_EXCL, kEventMode, 0u);
    if (sem != SEM_FAILED) {
      // sem_open applies the umask; the group needs read and write.
      chmod(file.c_str(), kEventMode);
      return std::make_unique<SemaphoreEvent>(sem);
    }
    if (errno != EEXIST) return nullptr;  // else another process created it: check again
  }
  return nullptr;
}

bool RemoveNamedEvent(const std::string& name) {
  return sem_unlink(NamedEventSemaphoreName(name).c_str()) == 0;
}

}  // namespace platform
