// The application context is built on a start-up thread with its own large stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "main/run_app.h"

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

}  // namespace
}  // namespace tarnwick::app
