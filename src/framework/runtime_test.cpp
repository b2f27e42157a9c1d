/*
 * Checks that Runtime runs each spawned body off the calling thread and answers it through its
 * poster on the UI thread. It also checks that a thrown fault becomes a numbered task failure
 * while later tasks still run, that every call in flight holds its own thread, and that a posted
 * answer which is dropped unrun still answers. UiThread and ReplyRecorder stand in for the window
 * side: tests wait on recorded replies instead of sleeping.
 */
#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include "platform/latch.hpp"
#include <stdexcept>
#include <thread>

#include "framework/errors.hpp"
#include "framework/testing.hpp"

namespace ulvenard::framework {
namespace {

// Thrown as a type that is not a std::exception, so the failure it causes has no message to carry.
struct NotAnException {};

TEST(Runtime, AnswersOnTheUiThreadWithTheWorksResult) {
    UiThread ui;
    ReplyRecorder replies(&ui);
    Runtime runtime(ui.poster());
    std::promise<std::thread::id> worker;
    // The spawns are made from inside the UI thread, as the window would make them; run blocks
    // until both are started.
    ui.run([&] {
        runtime.spawn(replies.call("list_releases", Json::object(), "value"), [&]() -> Result<Json> {
            worker.set_value(std::this_thread::get_id());
            return Json::array({"1.0.0"});
        });
        runtime.spawn(replies.call("install_game", Json::object(), "error"), []() -> Result<Json> {
            return fail("Close Ulvenard before installing or repairing it.");
        });
    });
    // Both replies are recorded before the checks; their tags, "value" and "error", tell them
    // apart.
    ASSERT_TRUE(replies.wait_for(2));
    // The body ran on a thread other than this test thread.
    EXPECT_NE(worker.get_future().get(), std::this_thread::get_id());

    RecordedReply value = replies.reply("value");
    EXPECT_TRUE(value.reply.ok);
    EXPECT_EQ(value.reply.value, Json::array({"1.0.0"}));
    EXPECT_TRUE(value.on_ui_thread);
    RecordedReply error = replies.reply("error");
    EXPECT_FALSE(error.reply.ok);
    EXPECT_EQ(error.reply.value, Json("Close Ulvenard before installing or repairing it."));
    EXPECT_TRUE(error.on_ui_thread);
    // After wait_idle no task is counted as running any more.
    runtime.wait_idle();
    EXPECT_EQ(runtime.running(), 0u);
}

TEST(Runtime, AFaultIsAnsweredWithTheTaskFailureAndTheRuntimeGoesOn) {
    UiThread ui;
    ReplyRecorder replies(&ui);
    Runtime runtime(ui.poster());
    runtime.spawn(replies.call("a", Json::object()),
                  []() -> Result<Json> { throw std::runtime_error("disk gone"); });
    // Each spawn waits for the previous reply, so the tasks start in the order a, b, c and get the
    // numbers 1, 2, 3.
    ASSERT_TRUE(replies.wait_for(1));
    runtime.spawn(replies.call("b", Json::object()), []() -> Result<Json> { throw NotAnException{}; });
    ASSERT_TRUE(replies.wait_for(2));
    runtime.spawn(replies.call("c", Json::object()), []() -> Result<Json> { return Json(true); });
    ASSERT_TRUE(replies.wait_for(3));

    // Tasks are numbered in the order they were started.
    EXPECT_EQ(replies.reply("a").reply.value, Json(task_failed_error(1, "disk gone")));
    // Task 2 threw NotAnException, which has no text, so its failure names none.
    EXPECT_EQ(replies.reply("b").reply.value, Json(task_failed_error(2, std::nullopt)));
    EXPECT_EQ(replies.reply("c").reply.value, Json(true));
    EXPECT_FALSE(replies.reply("a").reply.ok);
}

TEST(Runtime, CallsInFlightEachGetTheirOwnThreadAndAnswerInTheirOwnOrder) {
    constexpr int CALLS = 6;
    UiThread ui;
    ReplyRecorder replies(&ui);
    Runtime runtime(ui.poster());
    // Every body waits until all have started: that only ends if each has a thread of its own.
    ulvenard::platform::Latch all_started(CALLS);
    std::vector<std::promise<void>> release(CALLS);
    std::vector<std::shared_future<void>> released;
    for (auto& p : release)
        released.push_back(p.get_future().share());
    for (int i = 0; i < CALLS; ++i) {
        runtime.spawn(replies.call("play_game", Json::object(), std::to_string(i)),
                      [i, &all_started, gate = released[i]]() -> Result<Json> {
                          all_started.arrive_and_wait();
                          gate.wait();
                          return Json(i);
                      });
    }
    // Returns only once all six bodies have arrived, so all six are still running here.
    all_started.wait();
    EXPECT_EQ(runtime.running(), static_cast<std::size_t>(CALLS));
    // Released last to first; each answer is awaited before the next release, so the order is fixed.
    for (int i = CALLS - 1; i >= 0; --i) {
        release[i].set_value();
        // The count grows by one per release: releasing i = 5 waits for 1 reply, and releasing i =
        // 0 waits for 6.
        ASSERT_TRUE(replies.wait_for(CALLS - i));
    }
    std::vector<RecordedReply> order = replies.replies();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(CALLS));
    for (int k = 0; k < CALLS; ++k) {
        SCOPED_TRACE(k);
        // Replies are recorded in arrival order, so k = 0 holds tag "5" and value 5, and k = 5
        // holds tag "0".
        EXPECT_EQ(order[k].tag, std::to_string(CALLS - 1 - k));
        EXPECT_EQ(order[k].reply.value, Json(CALLS - 1 - k));
        EXPECT_TRUE(order[k].on_ui_thread);
    }
}

TEST(Runtime, AnAnswerPostedButNeverRunStillAnswers) {
    // A UI loop that has gone away drops what is posted to it; the call answers when dropped.
    std::mutex mutex;
    std::vector<std::function<void()>> kept;
    ReplyRecorder replies;
    {
        // A poster that keeps every posted function and never runs it.
        Runtime runtime([&](std::function<void()> function) {
            std::lock_guard lock(mutex);
            kept.push_back(std::move(function));
        });
        runtime.spawn(replies.call("install_launcher_update", Json::object()),
                      []() -> Result<Json> { return Json(nullptr); });
        // Waiting here lets the body finish and post its answer into `kept` before the runtime
        // goes out of scope.
        runtime.wait_idle();
    }
    // Nothing has run the kept function, so no reply exists yet.
    EXPECT_EQ(replies.count(), 0u);
    // Destroying the kept function unrun is what produces the unanswered_error reply.
    kept.clear();
    ASSERT_EQ(replies.count(), 1u);
    EXPECT_EQ(replies.reply("install_launcher_update").reply.value,
              Json(unanswered_error("install_launcher_update")));
}

} // namespace
} // namespace ulvenard::framework
