#include "mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace pelmor {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// ---- Guarded mappings ----------------------------------------------------------------------------------------

// One live guarded mapping: the address range a fault is matched against. Read by the signal handler, so only
// lock-free atomics.
struct GuardSlot {
  static constexpr int kFree = 0, kClaimed = 1, kLive = 2;
  std::atomic<int> state{kFree};
  std::atomic<std::uintptr_t> begin{0}, end{0};
  std::atomic<bool> faulted{false};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr std::size_t kGuardSlots = 16;
GuardSlot g_guards[kGuardSlots];
struct sigaction g_previous_sigbus {};

void forward_sigbus(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous_sigbus;
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  const bool sent = info->si_code <= 0;  // by kill or raise, not by a fault
  if (prev.sa_handler == SIG_IGN && sent) return;
  // The default action: a fault strikes again on return, a sent signal is sent again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  if (sent) ::raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {
    for (GuardSlot& g : g_guards) {
      if (g.state.load() != GuardSlot::kLive) continue;
      const std::uintptr_t begin = g.begin.load(), end = g.end.load();
      if (at < begin || at >= end) continue;
      // The file lost pages under the reader: zero pages over the whole range, so that every later read goes on.
      g.faulted.store(true);
      void* z = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                       -1, 0);
      errno = saved_errno;
      if (z != MAP_FAILED) return;
      break;
    }
  }
  errno = saved_errno;
  forward_sigbus(sig, info, context);
}

// Installs the handler once; afterwards, whether it is still the process's (another library may have replaced
// it, and a guard is only of use while it is ours).
bool sigbus_guard_active() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction ours {};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    if (::sigaction(SIGBUS, nullptr, &g_previous_sigbus) != 0) return;
    installed = ::sigaction(SIGBUS, &ours, nullptr) == 0;
  });
  if (!installed) return false;
  struct sigaction now {};
  return ::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_sigbus;
}

}  // namespace

std::unique_ptr<GuardedMapping> GuardedMapping::map(int fd, std::size_t length) {
  if (length == 0 || !sigbus_guard_active()) return nullptr;
  std::size_t slot = 0;
  for (;; ++slot) {
    if (slot == kGuardSlots) return nullptr;
    int expected = GuardSlot::kFree;
    if (g_guards[slot].state.compare_exchange_strong(expected, GuardSlot::kClaimed)) break;
  }
  GuardSlot& g = g_guards[slot];
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (addr == MAP_FAILED) {
    g.state.store(GuardSlot::kFree);
    return nullptr;
  }
  // A file not yet cached is read ahead as a whole, not fault by fault (only a hint; cheap when it is cached).
  ::madvise(addr, length, MADV_WILLNEED);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(addr);
  g.begin.store(begin);
  g.end.store(begin + (length + page - 1) / page * page);
  g.faulted.store(false);
  g.state.store(GuardSlot::kLive);
  return std::unique_ptr<GuardedMapping>(new GuardedMapping(addr, length, slot));
}

void GuardedMapping::release() {
  if (released_) return;
  released_ = true;
  GuardSlot& g = g_guards[slot_];
  // No read is under way any more: the slot stops matching before the range is given back.
  g.state.store(GuardSlot::kClaimed);
  changed_ = g.faulted.load();
  ::munmap(addr_, length_);
  g.state.store(GuardSlot::kFree);
}

bool GuardedMapping::changed() const { return released_ ? changed_ : g_guards[slot_].faulted.load(); }

GuardedMapping::~GuardedMapping() { release(); }

FileMapping::~FileMapping() {
  if (addr_) ::munmap(addr_, length_);
}

Result<MappingHandle, std::string> FileMapping::map_file(const std::string& path) {
  // The system would read the name only up to a NUL and map another file.
  if (path.find('\0') != std::string::npos) return Err{os_text(EINVAL)};
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Err{os_text(errno)};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Err{os_text(errno)};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Err{std::string("the memory map length overflows the signed size type")};
  const auto length = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0; an empty file maps as an empty mapping.
  if (length == 0) return MappingHandle(new FileMapping());
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (addr == MAP_FAILED) return Err{os_text(errno)};
  return MappingHandle(new FileMapping(addr, length));
}

}  // namespace pelmor
