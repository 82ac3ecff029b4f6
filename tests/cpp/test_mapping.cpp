// Guarded mappings: a file shortened under its reader reads as zeros and is marked changed instead of ending the
// process with SIGBUS, while a fault anywhere else still reaches the handler that was there before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/mapping.h"

using namespace pelmor;

namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A file of `pages` pages of 0x5A, open read-only; removed at the end.
struct PageFile {
  std::filesystem::path path;
  int fd = -1;
  PageFile(std::size_t pages, const std::string& tag)
      : path(std::filesystem::temp_directory_path() / ("pelmor-" + tag + "-" + std::to_string(::getpid()))) {
    std::ofstream(path, std::ios::binary) << std::string(pages * kPage, '\x5A');
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~PageFile() {
    ::close(fd);
    std::filesystem::remove(path);
  }
};

std::byte read_byte(std::span<const std::byte> bytes, std::size_t at) {
  return *static_cast<const volatile std::byte*>(bytes.data() + at);
}

TEST(GuardedMapping, AFileShortenedUnderItsReaderReadsAsZerosAndIsMarkedChanged) {
  PageFile f(3, "guard");
  ASSERT_GE(f.fd, 0);
  auto m = GuardedMapping::map(f.fd, 3 * kPage);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(read_byte(m->bytes(), 2 * kPage + 7), std::byte{0x5A});
  EXPECT_FALSE(m->changed());

  ASSERT_EQ(::ftruncate(f.fd, static_cast<off_t>(kPage)), 0);
  EXPECT_EQ(read_byte(m->bytes(), 2 * kPage + 7), std::byte{0});
  EXPECT_TRUE(m->changed());
  // The whole range is zeros from then on, also the pages the file still has.
  EXPECT_EQ(read_byte(m->bytes(), 1), std::byte{0});
  m->release();
  EXPECT_TRUE(m->changed());

  // The guard is free again, and a new one starts unchanged.
  auto again = GuardedMapping::map(f.fd, kPage);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(read_byte(again->bytes(), 3), std::byte{0x5A});
  EXPECT_FALSE(again->changed());
}

TEST(GuardedMapping, NoneIsOfferedWhileAnotherHandlerHoldsSigbus) {
  PageFile f(1, "guard-replaced");
  ASSERT_NE(GuardedMapping::map(f.fd, kPage), nullptr);
  struct sigaction other {}, ours {};
  other.sa_handler = SIG_DFL;
  sigemptyset(&other.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &other, &ours), 0);
  EXPECT_EQ(GuardedMapping::map(f.fd, kPage), nullptr);
  ASSERT_EQ(::sigaction(SIGBUS, &ours, nullptr), 0);
  EXPECT_NE(GuardedMapping::map(f.fd, kPage), nullptr);
}

TEST(GuardedMappingDeathTest, AFaultOutsideEveryGuardStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PageFile f(2, "unguarded");
        auto guard = GuardedMapping::map(f.fd, kPage);  // the handler in place, a guard live elsewhere
        void* plain = ::mmap(nullptr, 2 * kPage, PROT_READ, MAP_PRIVATE, f.fd, 0);
        if (!guard || plain == MAP_FAILED || ::ftruncate(f.fd, 0) != 0) std::_Exit(0);
        read_byte({static_cast<const std::byte*>(plain), 2 * kPage}, kPage);
        std::_Exit(0);
      },
      "");
}

}  // namespace
