// The application context is built on a start-up thread with its own large stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "host/app.h"
#include "main/run_app.h"
#include "selftest/smoke_report.h"

namespace tarnwick::app {
namespace {

std::size_t seen_stack = 0;
std::thread::id seen_thread;

host::AppContext measuring_context() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &seen_stack);
  pthread_attr_destroy(&attr);
  seen_thread = std::this_thread::get_id();
  host::AppContext c;
  c.identity.product_name = "built";
  return c;
}

host::AppContext failing_context() { throw std::runtime_error("the page folder is empty"); }

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  auto c = build_context_on_thread(measuring_context);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identity.product_name, "built");
  EXPECT_EQ(seen_stack, CONTEXT_THREAD_STACK_SIZE);
  EXPECT_EQ(CONTEXT_THREAD_STACK_SIZE, 8u * 1024 * 1024);
  EXPECT_NE(seen_thread, std::this_thread::get_id());
}

TEST(ContextThread, AFailureKeepsItsOwnMessage) {
  auto c = build_context_on_thread(failing_context);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "the page folder is empty");
}

// Standard output is a pipe whose reader has gone: the result line cannot be printed, which is
// reported on standard error before the abort (not a silent death by signal).
TEST(SelfTestOutput, AResultThatCannotBePrintedIsReportedBeforeTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        int ends[2];
        if (pipe(ends) != 0) std::abort();
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        ignore_broken_pipes();
        host::AppBuilder builder;
        selftest::smoke_report(true, "abc", builder.app(), selftest::SmokeMode{true});
      },
      "print the self-test result");
}

// Started without standard input and output: the next file opened takes neither number, input
// reads as empty, and output still cannot be written (so a self-test result is reported as
// unprintable, not written into some file of the process).
TEST(StandardDescriptors, ClosedOnesAreTakenByDevNullThatCannotBeWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        occupy_closed_standard_descriptors();
        const int file = memfd_create("probe", 0);
        char byte = 0;
        const bool ok = file > STDERR_FILENO && read(STDIN_FILENO, &byte, 1) == 0 &&
                        write(STDOUT_FILENO, "x", 1) == -1 && errno == EBADF;
        std::_Exit(ok ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tarnwick::app
