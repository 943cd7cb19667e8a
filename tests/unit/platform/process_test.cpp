#include "platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace mirovane::platform {
namespace {
using namespace std::chrono_literals;

TEST(Restart, StartsTheSameProgramWithTheSameArguments) {
  test::TempDir dir;
  auto record = (dir.path() / "runs").string();
  auto child = test::ChildProcess::spawn({MIROVANE_RESTART_PROBE, record, "--flag", "two words", ""});
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::ifstream in(record);
  std::vector<std::string> runs;
  for (std::string l; std::getline(in, l);) runs.push_back(l);
  std::string args = record + "|--flag|two words|";
  EXPECT_EQ(runs, (std::vector<std::string>{args, args}));
}

// The test rigs' servers end with the test process, however it ends: a test that CTest
// kills at its time limit leaves no X server or daemon behind.
TEST(TestChildren, EndWithTheTestProcessThatStartedThem) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    ::close(fds[0]);
    auto server = test::ChildProcess::spawn({"sleep", "300"});
    pid_t pid = server.pid();
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();  // until killed, as CTest kills it
    std::_Exit(0);
  }
  ::close(fds[1]);
  pid_t server = -1;
  ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(fds[0]);
  ::kill(test_process, SIGKILL);
  ASSERT_EQ(::waitpid(test_process, nullptr, 0), test_process);
  // Gone, or a zombie that whoever adopted it has yet to reap.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(test::wait_until(ended)) << "the server outlived the test process";
}

}  // namespace
}  // namespace mirovane::platform
