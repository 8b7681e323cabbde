#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public testing::Test {
 protected:
  InstanceLockTest() {
    std::string name = (fs::temp_directory_path() / "orvanta-lock-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
    lock_file_ = dir_ / "instance.lock";
  }
  ~InstanceLockTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Exit status of a forked process that tries the lock: 0 got it, 1 refused, 2 error. A process
  // that got it ends still holding it: nothing is released by the program itself.
  int try_in_other_process() {
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = 2;
      try {
        code = InstanceLock::try_acquire(lock_file_).release() != nullptr ? 0 : 1;
      } catch (...) {
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  fs::path lock_file_;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilRelease) {
  auto first = InstanceLock::try_acquire(lock_file_);
  ASSERT_NE(first, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(lock_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // flock belongs to the open file description, so a second open here conflicts too.
  EXPECT_EQ(InstanceLock::try_acquire(lock_file_), nullptr);
  EXPECT_EQ(try_in_other_process(), 1);

  first.reset();
  EXPECT_NE(InstanceLock::try_acquire(lock_file_), nullptr);
}

TEST_F(InstanceLockTest, EndOfHoldingProcessReleasesLock) {
  // The forked process leaks its lock object and exits: the kernel releases the lock.
  EXPECT_EQ(try_in_other_process(), 0);
  EXPECT_NE(InstanceLock::try_acquire(lock_file_), nullptr);
}

TEST_F(InstanceLockTest, UnopenableLockFileThrows) {
  EXPECT_THROW(InstanceLock::try_acquire(dir_ / "missing" / "instance.lock"), std::runtime_error);
}

}  // namespace
}  // namespace orvanta::platform
