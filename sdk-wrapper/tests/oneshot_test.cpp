/*
 * Exercises a channel that carries one value from a sender to a receiver, each moved to wherever
 * it is used. The receiver waits either as an asio operation or by blocking its thread. When one
 * end is dropped first the other learns of it: send hands the value back, a blocking receive
 * returns nothing, and an asynchronous one completes with kChannelClosed. Payload tests end with a
 * live count of zero, which shows that each instance was destroyed exactly once.
 */
#include "sdk-wrapper/src/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace qor_sdk_wrapper {
namespace {

// A payload that counts its live instances.
struct Payload {
  // Shared by the tests of this process, so each must bring it back to zero. It is atomic because
  // payloads are also created on a sender thread.
  static inline std::atomic<int> live{0};
  std::vector<float> samples;
  Payload() { ++live; }
  explicit Payload(std::size_t n) : samples(n, 0.5f) { ++live; }
  // A moved-from payload still counts until its destructor runs, so move construction adds one.
  // Move assignment adds none, as both objects already exist.
  Payload(Payload&& o) noexcept : samples(std::move(o.samples)) { ++live; }
  Payload& operator=(Payload&& o) noexcept {
    samples = std::move(o.samples);
    return *this;
  }
  ~Payload() { --live; }
};

TEST(Oneshot, AsyncReceiveGetsTheValueSentFromAnotherThread) {
  asio::io_context context;
  auto [tx, rx] = make_oneshot<Payload>();
  std::size_t received = 0;
  std::error_code error;
  asio::co_spawn(
      context,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        try {
          Payload p = co_await rx.async_receive(asio::use_awaitable);
          received = p.samples.size();
        } catch (const std::system_error& e) {
          error = e.code();
        }
      },
      asio::detached);
  // Runs the coroutine up to its wait, so the value meets a receiver that is already suspended.
  context.poll();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_FALSE(tx.send(Payload(480))); });
  sender.join();
  // Clears a stopped state left by poll, which would make run return at once.
  context.restart();
  context.run();
  EXPECT_FALSE(error);
  EXPECT_EQ(received, 480u);
  EXPECT_EQ(Payload::live.load(), 0);
}

TEST(Oneshot, BlockingReceiverIsWokenDirectlyBySender) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    // The delay makes it likely that the receiver is already blocked; the result is the same in
    // either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(tx.send(7));
  });
  EXPECT_EQ(rx.receive_blocking(), 7);
  sender.join();
}

TEST(Oneshot, ReplyToDroppedReceiverIsHandedBackAndFreed) {
  auto [tx, rx] = make_oneshot<Payload>();
  { auto gone = std::move(rx); }
  {
    std::optional<Payload> back = tx.send(Payload(64));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->samples.size(), 64u);
  }
  EXPECT_EQ(Payload::live.load(), 0);
}

TEST(Oneshot, UnreceivedValueIsFreedWithTheReceiver) {
  auto [tx, rx] = make_oneshot<Payload>();
  EXPECT_FALSE(tx.send(Payload(64)));
  // The temporaries are gone, so the one live payload is the value stored in the channel.
  EXPECT_EQ(Payload::live.load(), 1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(Payload::live.load(), 0);
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  }
  asio::io_context context;
  auto [tx, rx] = make_oneshot<int>();
  std::error_code error;
  // Binding the executor makes the handler run inside context.run, on this thread. The int is only
  // a filler when an error is reported.
  rx.async_receive(asio::bind_executor(context, [&](std::error_code ec, int) { error = ec; }));
  { auto gone = std::move(tx); }
  context.run();
  EXPECT_EQ(error, kChannelClosed);
}

TEST(Oneshot, CancelledReceiveCompletesAbortedAndLeavesTheSenderFree) {
  asio::io_context context;
  auto [tx, rx] = make_oneshot<Payload>();
  asio::cancellation_signal cancel;
  std::error_code error;
  bool got_value = false;
  asio::co_spawn(
      context,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        Payload p = co_await rx.async_receive(asio::use_awaitable);
        got_value = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const std::system_error& s) {
          error = s.code();
        }
      }));
  // The receive must be pending before the signal is emitted, or there would be no wait to cancel.
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.run();
  EXPECT_EQ(error, asio::error::operation_aborted);
  EXPECT_FALSE(got_value);
  // The coroutine and its receiver are gone: the reply comes back and is freed.
  EXPECT_TRUE(tx.send(Payload(8)));
  EXPECT_EQ(Payload::live.load(), 0);
}

}  // namespace
}  // namespace qor_sdk_wrapper
