/*
 * Tests the application handle with a UiThread supplying the runtime's poster: identity and
 * version parsing, type-keyed state shared by copies and threads, replacement of the emitter, and
 * how deliver_command answers known, unknown, missing and throwing handlers. RecordingEmitter and
 * ReplyRecorder capture what the code sends, so the assertions can count it and read it.
 */
#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "framework/errors.hpp"
#include "framework/testing.hpp"

namespace ulvenard::framework {
namespace {

// Two distinct types show that lookup is keyed per type: registering Counter leaves Other unset.
struct Counter {
    int value = 0;
};
struct Other {};

// Uses a version text that parses, so create does not throw; tests pass an emitter only when they
// check events.
AppHandle make_app(UiThread& ui, Emitter emitter = {}) {
    return AppHandle::create(AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster(),
                             std::move(emitter));
}

TEST(AppHandle, CarriesIdentifierAndParsedVersion) {
    UiThread ui;
    AppHandle app = make_app(ui);
    EXPECT_EQ(app.identifier(), "com.ulvenard.launcher");
    EXPECT_EQ(app.version_text(), "0.4.3-alpha");
    // The parsed version exposes its parts: minor 4 and pre-release "alpha" both come from the
    // text "0.4.3-alpha".
    EXPECT_EQ(app.version().minor(), 4u);
    EXPECT_EQ(app.version().pre_release(), "alpha");
    // A two-part version text is refused at creation with std::invalid_argument.
    EXPECT_THROW(AppHandle::create(AppInfo{"x", "0.4"}, ui.poster()), std::invalid_argument);
}

TEST(AppHandle, LooksUpManagedStateByType) {
    UiThread ui;
    AppHandle app = make_app(ui);
    EXPECT_EQ(app.state<Counter>(), nullptr);
    auto counter = std::make_shared<Counter>();
    EXPECT_TRUE(app.manage(counter));
    // A second registration for the same type returns false and keeps the first object, which the
    // pointer comparison below confirms.
    EXPECT_FALSE(app.manage(std::make_shared<Counter>()));
    AppHandle copy = app;
    EXPECT_EQ(copy.state<Counter>(), counter.get());
    EXPECT_EQ(copy.state<Other>(), nullptr);
    // The state outlives the caller's own reference.
    counter.reset();
    // The state is still reachable after the test drops its own pointer, because the shared map
    // holds a reference.
    app.state<Counter>()->value = 3;
    // The copy captured by the thread sees the value written through the original handle, since
    // both share one block.
    std::thread([copy] { EXPECT_EQ(copy.state<Counter>()->value, 3); }).join();
}

TEST(AppHandle, EmitsToTheEmitterFromAnyThread) {
    UiThread ui;
    RecordingEmitter first;
    AppHandle app = make_app(ui, first.emitter());
    Json progress = {{"label", "Downloading Ulvenard 1.2.0"}, {"bytes", 10}, {"total", nullptr}};
    app.emit("download-progress", progress);
    // An emit from another thread reaches the same recorder, giving two events in total.
    std::thread([app] {
        app.emit("download-progress", Json{{"label", "x"}, {"bytes", 0}, {"total", 5}});
    }).join();
    ASSERT_EQ(first.events().size(), 2u);
    EXPECT_EQ(first.events()[0].name, "download-progress");
    EXPECT_EQ(first.events()[0].payload.dump(),
              R"({"label":"Downloading Ulvenard 1.2.0","bytes":10,"total":null})");

    RecordingEmitter second;
    app.set_emitter(second.emitter());
    app.emit("download-progress", progress);
    // After the replacement, the first emitter receives nothing more.
    EXPECT_EQ(first.events().size(), 2u);
    EXPECT_EQ(second.events().size(), 1u);
    // An empty emitter makes emit do nothing, so the count stays at one.
    app.set_emitter({});
    app.emit("download-progress", progress);
    EXPECT_EQ(second.events().size(), 1u);
}

TEST(DeliverCommand, AnswersAnUnhandledNameWithNotFound) {
    UiThread ui;
    AppHandle app = make_app(ui);
    ReplyRecorder replies;
    CommandHandler handler = [](const AppHandle&, CommandCall& call) {
        if (call.name() != "known")
            return false;
        call.resolve(42);
        return true;
    };
    deliver_command(handler, app, replies.call("known", Json::object()));
    deliver_command(handler, app, replies.call("unknown", Json::object()));
    deliver_command({}, app, replies.call("nohandler", Json::object()));
    // A throwing handler counts as having taken the call. The call is then dropped unanswered, so
    // its destructor answers with unanswered_error instead of not-found.
    deliver_command([](const AppHandle&, CommandCall&) -> bool { throw std::runtime_error("x"); }, app,
                    replies.call("faulty", Json::object()));
    ASSERT_EQ(replies.count(), 4u);
    EXPECT_EQ(replies.reply("known").reply.value, Json(42));
    EXPECT_EQ(replies.reply("unknown").reply.value, Json(command_not_found_error("unknown")));
    EXPECT_FALSE(replies.reply("unknown").reply.ok);
    EXPECT_EQ(replies.reply("nohandler").reply.value, Json(command_not_found_error("nohandler")));
    EXPECT_EQ(replies.reply("faulty").reply.value, Json(unanswered_error("faulty")));
}

} // namespace
} // namespace ulvenard::framework
