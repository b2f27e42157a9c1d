#include "framework/gtk/bridge.hpp"

#include "framework/gtk/gobject_ptr.hpp"

#include "core/json_reader.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

namespace ulvenard::framework::gtk {
namespace {

// Each case gives the command and arguments the reader must return. A message without "args" reads
// as an empty object, an empty command name is still read, and the arguments may be any JSON
// value, not only an object.
TEST(BridgeMessage, ReadsNameAndArguments) {
    struct Case {
        std::string text;
        std::string command;
        Json args;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"patch_notes","args":{}})", "patch_notes", Json::object()},
        {R"({"cmd":"play_game"})", "play_game", Json::object()},
        {R"({"args":{"build":null},"cmd":"play_game"})", "play_game", Json{{"build", nullptr}}},
        {R"({"cmd":"x","args":[1,2]})", "x", Json::array({1, 2})},
        {R"({"cmd":"","args":{}})", "", Json::object()},
        // One key in several objects is no repeat.
        {R"({"cmd":"x","args":{"a":{"k":1},"b":[{"k":2},{"k":3}],"k":4}})", "x",
         Json{{"a", {{"k", 1}}}, {"b", Json::array({{{"k", 2}}, {{"k", 3}}})}, {"k", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<BridgeMessage> message = read_bridge_message(c.text);
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(message->command, c.command);
        EXPECT_EQ(message->args, c.args);
    }
}

// The dumped text is compared as well as the values, so this also checks that members keep the
// order the text wrote them in and that numbers come out as the library writes them.
TEST(BridgeMessage, ArgumentsAreTheValueTheTextWrites) {
    // Members in the page's order, however many, and every number, string and nesting as the JSON library
    // itself reads them.
    std::string many = "{";
    // Counts down, so the keys are written out of sorted order: k999 first, k0 last. The last
    // member, at i == 0, closes the object with "]}" instead of "],", which gives ...,"k0":[0]}.
    for (int i = 999; i >= 0; --i)
        many += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + (i ? "]," : "]}");
    const std::vector<std::string> cases = {
        R"({"z":1,"a":2,"m":{"y":[],"b":{}}})",
        R"({"__proto__":{"polluted":true},"constructor":null})",
        R"([-0,0,1.5,-1.5e-3,18446744073709551615,18446744073709551616,-9223372036854775808,1e308])",
        R"({"s":"a\"b\\c\/d\u00e9\ud83d\ude00\n","t":"\u0000","":""})",
        R"([[{"a":[{"b":[[],{}]},2]}],{"c":{"d":{"e":[true,false,null]}}},"x"])",
        "{}",
        "[]",
        "7",
        R"("text")",
        many,
    };
    for (const std::string& args : cases) {
        SCOPED_TRACE(args.substr(0, 200));
        // Each case is spliced in as the value of "args", and the final brace closes the outer
        // message object.
        Result<BridgeMessage> message = read_bridge_message(R"({"cmd":"x","args":)" + args + "}");
        ASSERT_TRUE(message) << message.error();
        const Json expected = Json::parse(args);
        EXPECT_EQ(message->args, expected);
        EXPECT_EQ(message->args.dump(), expected.dump());
    }
}

// Each of these texts is refused: an empty text, a top level that is not an object, no "cmd", a
// "cmd" that is not a string, text after the object, an unclosed object, and text cut off after a
// second "cmd". Every failure carries the same CALL_UNREADABLE text, written here literally.
TEST(BridgeMessage, RefusesWhatTheBridgeNeverSends) {
    for (std::string text : {"", "null", "[]", "\"patch_notes\"", R"({"args":{}})", R"({"cmd":5})",
                             R"({"cmd":null})", R"({"cmd":"a"} trailing)", "{", R"({"cmd":"a","cmd":)"}) {
        SCOPED_TRACE(text);
        Result<BridgeMessage> message = read_bridge_message(text);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error(), "The launcher could not read this call.");
    }
}

// The page's script can post any text to the channel; none may take the UI thread down, and each is
// answered with the call-reading text.
TEST(BridgeMessage, HostileTextsAreRefusedWithoutRecursion) {
    // nested(n) puts n nested empty arrays in the arguments, and the outer message object adds one
    // more level.
    auto nested = [](std::size_t levels) {
        return R"({"cmd":"launcher_status","args":)" + std::string(levels, '[') + std::string(levels, ']') +
               "}";
    };
    // This is the deepest nesting that must still pass; the case below with one array more is
    // refused.
    std::string at_limit = nested(core::JSON_NESTING_LIMIT - 2);
    ASSERT_TRUE(read_bridge_message(at_limit)) << "127 levels in all pass";

    std::string over_cap = R"({"cmd":"patch_notes","args":{"text":")";
    // The closing quote and two braces are three bytes. A filler of MAX_CALL_BYTES minus the
    // prefix minus 2 therefore makes the whole text exactly one byte over the limit, as the next
    // assertion confirms.
    over_cap += std::string(MAX_CALL_BYTES - over_cap.size() - 2, 'x') + "\"}}";
    ASSERT_EQ(over_cap.size(), MAX_CALL_BYTES + 1);
    std::string at_cap = over_cap;
    // Removes the last filler byte, the one just before the closing quote and braces. The text is
    // then exactly MAX_CALL_BYTES long and is still read, so the limit itself is allowed.
    at_cap.erase(at_cap.size() - 4, 1);
    ASSERT_TRUE(read_bridge_message(at_cap));

    // The deep nesting sits in "other", a member the reader ignores, so depth is refused even
    // where the value would be dropped. The text is a million {"a": openings, the innermost value
    // 1, a million braces to close them and one more for the message.
    std::string deep_objects = R"({"cmd":"x","other":)";
    for (int i = 0; i < 1'000'000; ++i)
        deep_objects += R"({"a":)";
    deep_objects += "1" + std::string(1'000'000, '}') + "}";
    struct Case {
        std::string name;
        std::string text;
    };
    // Huge nesting, arrays left open, a text over the size limit, a repeated key at any depth in
    // the arguments, a number beyond the double range and a lone UTF-16 surrogate must all end in
    // the same refusal text, without a crash.
    const std::vector<Case> cases = {
        {"one level past the limit", nested(core::JSON_NESTING_LIMIT - 1)},
        {"a million nested arrays as arguments", nested(1'000'000)},
        {"a million nested arrays alone", std::string(1'000'000, '[') + std::string(1'000'000, ']')},
        {"a million arrays never closed", R"({"cmd":"x","args":)" + std::string(1'000'000, '[')},
        {"a million nested objects in an ignored member", deep_objects},
        {"one byte over the size limit", over_cap},
        {"a repeated member", R"({"cmd":"patch_notes","cmd":"launcher_status"})"},
        {"a repeated key at the top of the arguments",
         R"({"cmd":"choose_folder","args":{"title":"A","catalog":false,"title":"B"}})"},
        {"a repeated key one level down",
         R"({"cmd":"friends_request","args":{"action":{"op":"a","op":"b"}}})"},
        {"a repeated key in an array deep down", R"({"cmd":"x","args":[1,[{"a":[{"k":1,"k":1}]}]]})"},
        {"a number out of range", R"({"cmd":"x","args":{"n":1e400}})"},
        {"a lone surrogate", R"({"cmd":"x","args":{"s":"\ud800"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<BridgeMessage> message = read_bridge_message(c.text);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error(), CALL_UNREADABLE);
    }
}

// Each reply is written as one compact JSON object: "ok" first, then "value" or "error". The byte
// 0xFF is not valid UTF-8, so it comes out as the replacement character U+FFFD (bytes EF BF BD)
// and the rest of the reply is kept.
TEST(BridgeEnvelope, CarriesValueOrPlainErrorTextAndStaysInert) {
    struct Case {
        Reply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Reply::success(Json::array()), R"({"ok":true,"value":[]})"},
        {Reply::success(nullptr), R"({"ok":true,"value":null})"},
        {Reply::error("Install Ulvenard first."), R"({"ok":false,"error":"Install Ulvenard first."})"},
        // A hostile text stays one JSON string: quotes, a script end tag and line breaks are escaped.
        {Reply::error("\"}); alert(1); //</script>\n\u2028"),
         R"({"ok":false,"error":"\"}); alert(1); //</script>\n)"
         "\u2028"
         R"("})"},
        // Not UTF-8 (a path from the file system, say): replaced, not a failed reply.
        {Reply::error(std::string("bad \xff path")), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD path\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(envelope_text(c.reply), c.expected);
    }
}

// The host is compared exactly, so a different case, a port, a user part or a longer host name
// fails. Any other scheme fails too, even on the same host.
TEST(AppOrigin, OnlyTheOneHostOfTheAppScheme) {
    struct Case {
        std::string uri;
        bool app;
    };
    const std::vector<Case> cases = {
        {"app://localhost/index.html", true},
        {"app://localhost/", true},
        {"app://localhost/note-icons/sun.png?x=1#y", true},
        {"app://LOCALHOST/index.html", false}, // the web view writes hosts in lower case
        {"app://localhost:80/index.html", false},
        {"app://user@localhost/index.html", false},
        {"app://localhost.evil/index.html", false},
        {"app://evil/index.html", false},
        {"http://localhost/index.html", false},
        {"https://localhost/index.html", false},
        {"http://127.0.0.1:8000/", false},
        {"file:///index.html", false},
        {"about:blank", false},
        {"", false},
        {"not a uri", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_app_origin(c.uri), c.app);
    }
}

// Both valid names pass, and extra members such as "id" beside "event" do no harm. Each failure is
// the framework's argument error naming the command and "event". Arguments that are an array are
// reported as a missing key, just like an empty object.
TEST(EventNames, ListenChecksTheName) {
    EXPECT_TRUE(check_event_name(EVENTS_LISTEN, Json{{"event", "download-progress"}}));
    EXPECT_TRUE(check_event_name(EVENTS_UNLISTEN, Json{{"event", "a/b:c_d-1"}, {"id", 3}}));
    struct Case {
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json::object(), "invalid args `event` for command `events:listen`: command events:listen missing "
                         "required key event"},
        {Json::array(), "invalid args `event` for command `events:listen`: command events:listen missing "
                        "required key event"},
        {Json{{"event", 5}}, "invalid args `event` for command `events:listen`: invalid type: integer `5`, "
                             "expected a string"},
        {Json{{"event", ""}}, "invalid args `event` for command `events:listen`: invalid value: string \"\", "
                              "expected an event name of letters, digits, -, /, : and _"},
        {Json{{"event", "a b"}}, "invalid args `event` for command `events:listen`: invalid value: string "
                                 "\"a b\", expected an event name of letters, digits, -, /, : and _"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        Result<void> checked = check_event_name(EVENTS_LISTEN, c.args);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

// Names with a colon are framework commands; a plain launcher command and the empty name are not.
TEST(FrameworkCommands, NamedByAGroupBeforeAColon) {
    EXPECT_TRUE(is_framework_command("events:listen"));
    EXPECT_TRUE(is_framework_command("dialog:open"));
    EXPECT_FALSE(is_framework_command("launcher_status"));
    EXPECT_FALSE(is_framework_command(""));
}

// The bridge script itself, run in a bare JavaScript context with a stand-in message channel that
// answers each post as the engine carries the native side's reply: a text the test queued (the envelope,
// as the native side writes it) as the message of a rejection, anything else as a plain value.
class BridgeScript : public ::testing::Test {
protected:
    void SetUp() override {
        m_context = GObjectPtr<JSCContext>::adopt(jsc_context_new());
        evaluate(R"js(
            var window = globalThis;
            var posted = [];
            var answers = [];
            var timers = [];
            var setTimeout = (f) => timers.push(f);
            window.webkit = { messageHandlers: { ulvenard: {
                postMessage(text) {
                    posted.push(text);
                    const answer = answers.shift();
                    return typeof answer === 'string' ? Promise.reject(new Error(answer)) : Promise.resolve(answer);
                } } } };
        )js");
        evaluate(std::string(bridge_script()));
    }

    // Runs code in the test's context and returns its result as JSON text. A thrown exception
    // fails the test, is cleared so later evaluations start clean, and yields an empty string. A
    // result JSON cannot write, such as undefined, yields "undefined".
    std::string evaluate(const std::string& code) {
        auto value = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(m_context.get(), code.c_str(), -1));
        JSCException* exception = jsc_context_get_exception(m_context.get());
        if (exception != nullptr) {
            std::string message = jsc_exception_get_message(exception);
            jsc_context_clear_exception(m_context.get());
            ADD_FAILURE() << message;
            return {};
        }
        GText json(jsc_value_to_json(value.get(), 0));
        return json ? json.get() : "undefined";
    }

    GObjectPtr<JSCContext> m_context;
};

// Answers are taken in post order. A success envelope resolves with its value, and an error
// envelope rejects with the bare error string, not an Error. An unanswered call (undefined), an
// answer that is an object instead of text, and envelope text that does not parse all reject with
// "The launcher did not answer.". The posts also show that invoke without arguments sends {}.
TEST_F(BridgeScript, InvokeResolvesWithTheValueAndRejectsWithThePlainText) {
    evaluate(R"js(
        var results = [];
        answers.push('{"ok":true,"value":[1,2]}');
        answers.push('{"ok":false,"error":"Install Ulvenard first."}');
        answers.push(undefined);
        answers.push({ ok: true, value: 'an object, not text' });
        answers.push('{"ok":tru');
        ulvenardBridge.invoke('list_downloads', { catalog: null }).then((v) => results.push(['ok', v]));
        ulvenardBridge.invoke('play_game', { build: null }).catch((e) => results.push(['error', typeof e, e]));
        ulvenardBridge.invoke('launcher_status').catch((e) => results.push(['error', typeof e, e]));
        ulvenardBridge.invoke('patch_notes').catch((e) => results.push(['error', typeof e, e]));
        ulvenardBridge.invoke('patch_notes').catch((e) => results.push(['error', typeof e, e]));
    )js");
    EXPECT_EQ(evaluate("posted"), R"(["{\"cmd\":\"list_downloads\",\"args\":{\"catalog\":null}}",)"
                                  R"("{\"cmd\":\"play_game\",\"args\":{\"build\":null}}",)"
                                  R"("{\"cmd\":\"launcher_status\",\"args\":{}}",)"
                                  R"("{\"cmd\":\"patch_notes\",\"args\":{}}",)"
                                  R"("{\"cmd\":\"patch_notes\",\"args\":{}}"])");
    EXPECT_EQ(evaluate("results"), R"([["ok",[1,2]],["error","string","Install Ulvenard first."],)"
                                   R"(["error","string","The launcher did not answer."],)"
                                   R"(["error","string","The launcher did not answer."],)"
                                   R"(["error","string","The launcher did not answer."]])");
}

// In the first evaluate the grant is queued, but its promise has not resolved when the early event
// is delivered. The handler is not yet registered, so that event is lost. In the second evaluate,
// only the listened event reaches the handler, with its payload parsed to an object. Calling the
// returned function posts events:unlisten with the listener's id 1 and removes the handler at
// once, so the event delivered right after it is not seen.
TEST_F(BridgeScript, ListenRegistersOnceGrantedAndHandlersGetThePayload) {
    evaluate(R"js(
        var seen = [];
        var stop;
        answers.push('{"ok":true,"value":null}');
        ulvenardBridge.listen('download-progress', (e) => seen.push([e.event, e.payload])).then((u) => { stop = u; });
        // Not yet registered when an event arrives before the grant came back.
        __ulvenardDeliver('download-progress', '{"early":true}');
    )js");
    evaluate(R"js(
        __ulvenardDeliver('download-progress', '{"label":"x","bytes":1,"total":null}');
        __ulvenardDeliver('other-event', '{"ignored":true}');
        answers.push('{"ok":true,"value":null}');
        stop();
        __ulvenardDeliver('download-progress', '{"after":"unlisten"}');
    )js");
    EXPECT_EQ(evaluate("seen"), R"([["download-progress",{"label":"x","bytes":1,"total":null}]])");
    EXPECT_EQ(evaluate("posted"),
              R"(["{\"cmd\":\"events:listen\",\"args\":{\"event\":\"download-progress\"}}",)"
              R"("{\"cmd\":\"events:unlisten\",\"args\":{\"event\":\"download-progress\",)"
              R"(\"id\":1}}"])");
}

// The refused listen rejects with the plain error text and registers nothing, so the later
// download-progress event is not seen. Of the two handlers for "x", the one that throws does not
// stop the next, which gets the payload '7' parsed to the number 7. The throw never leaves
// __ulvenardDeliver, since "escaped" is never recorded.
TEST_F(BridgeScript, RefusedListenRegistersNothingAndAThrowingHandlerSparesTheOthers) {
    evaluate(R"js(
        var seen = [];
        var refusal;
        answers.push('{"ok":false,"error":"not granted"}');
        ulvenardBridge.listen('download-progress', () => seen.push('refused one')).catch((e) => { refusal = e; });
        answers.push('{"ok":true,"value":null}');
        answers.push('{"ok":true,"value":null}');
        ulvenardBridge.listen('x', () => { throw new Error('boom'); });
        ulvenardBridge.listen('x', (e) => seen.push(e.payload));
    )js");
    evaluate(R"js(
        try { __ulvenardDeliver('x', '7'); } catch (e) { seen.push('escaped'); }
        __ulvenardDeliver('download-progress', '1');
    )js");
    EXPECT_EQ(evaluate("refusal"), R"("not granted")");
    EXPECT_EQ(evaluate("seen"), R"([7])");
    // The error is thrown again later, on its own, so it is still reported.
    EXPECT_EQ(evaluate("timers.length"), "1");
}

// What the native writer wrote is what the page holds: keys in the written order, "__proto__" as an own
// member under the ordinary prototype, and the same for an event's payload.
TEST_F(BridgeScript, ValuesArriveExactlyAsTheNativeWriterWroteThem) {
    // "__proto__" is built as an ordinary member, so the page must keep it as an own key rather
    // than take it as the object's prototype.
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = Json{{"y", true}, {"b", nullptr}, {"__proto__", Json{{"polluted", 1}}}, {"a", "x"}};
    value["mid"] = Json::array({Json{{"k2", 2}, {"k1", 1.5}}});
    // The expected text is whatever dump wrote, in whatever member order it gives, and the page
    // must give the same text back.
    const std::string written = value.dump();
    // The envelope is dumped a second time as a JSON string so it can sit in the script as a
    // string literal. A string answer takes the rejection path the native reply takes, and the
    // bridge turns its success envelope into the resolved value.
    evaluate("answers.push(" + Json(envelope_text(Reply::success(value))).dump() +
             "); var received; ulvenardBridge.invoke('friends_request', {}).then((v) => { received = v; });");
    evaluate(R"js(answers.push('{"ok":true,"value":null}'); var events = [];
        ulvenardBridge.listen('download-progress', (e) => events.push(e.payload));)js");
    // The payload text goes in as a string literal, the same text the native side passes as the
    // payload argument.
    evaluate("__ulvenardDeliver('download-progress', " + Json(written).dump() + ")");

    struct Case {
        std::string name;
        std::string expression;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"reply as written", "JSON.stringify(received)", Json(written).dump()},
        {"payload as written", "JSON.stringify(events[0])", Json(written).dump()},
        {"own member", "Object.keys(received.alpha).includes('__proto__')", "true"},
        {"ordinary prototype", "Object.getPrototypeOf(received.alpha) === Object.prototype", "true"},
        {"payload's prototype", "Object.getPrototypeOf(events[0].alpha) === Object.prototype", "true"},
        {"nothing polluted", "({}).polluted === undefined && received.alpha.polluted === undefined", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(evaluate(c.expression), c.expected);
    }
}

// Outside strict mode an assignment can fail without throwing, so only the refused defineProperty
// is required to throw. The final check shows that invoke is still the bridge's function and that
// the object is frozen.
TEST_F(BridgeScript, BridgeCannotBeReplacedByThePage) {
    evaluate(R"js(
        var replaced = [];
        try { window.ulvenardBridge = { invoke() {} }; } catch (e) { replaced.push('assign refused'); }
        try { Object.defineProperty(window, 'ulvenardBridge', { value: 1 }); } catch (e) { replaced.push('define refused'); }
        try { ulvenardBridge.invoke = () => 1; } catch (e) { replaced.push('member refused'); }
    )js");
    EXPECT_EQ(evaluate("typeof ulvenardBridge.invoke === 'function' && Object.isFrozen(ulvenardBridge)"),
              "true");
    EXPECT_EQ(evaluate("replaced.includes('define refused')"), "true");
}

} // namespace
} // namespace ulvenard::framework::gtk
