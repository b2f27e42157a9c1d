#include "framework/gtk/bridge.hpp"

#include "core/json_reader.hpp"
#include "framework/errors.hpp"

#include <glib.h>

#include <optional>
#include <vector>

namespace ulvenard::framework {
namespace gtk {
namespace {

// The bridge keeps nothing the page could use to reach the handler in another way: the channel is
// captured once, the bridge object is frozen and the properties cannot be redefined.
constexpr std::string_view BRIDGE_SCRIPT = R"js((() => {
  'use strict';
  if (window.ulvenardBridge || !window.webkit || !window.webkit.messageHandlers) return;
  const channel = window.webkit.messageHandlers.ulvenard;
  if (!channel) return;
  // Replies and event payloads arrive as JSON text and are parsed here, so the page holds exactly what the
  // native writer wrote: its key order, and "__proto__" as an own member. The web view's own value
  // transport keeps neither. A reply's text comes as the message of the channel's rejection, the one
  // reply the native side can make of plain text; a reply that is no envelope is no answer.
  const parse = JSON.parse;
  const listeners = new Map();
  let nextListener = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    const read = (text) => {
      let envelope = null;
      try {
        envelope = typeof text === 'string' ? parse(text) : null;
      } catch (error) {
        envelope = null;
      }
      if (envelope !== null && typeof envelope === 'object') {
        if (envelope.ok === true) return envelope.value;
        if (envelope.ok === false) throw envelope.error;
      }
      throw 'The launcher did not answer.';
    };
    return channel.postMessage(message).then(
      () => read(undefined),
      (reply) => read(reply !== null && typeof reply === 'object' ? reply.message : undefined));
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('The event handler must be a function.');
    return invoke('events:listen', { event }).then(() => {
      const id = nextListener++;
      let handlers = listeners.get(event);
      if (!handlers) {
        handlers = new Map();
        listeners.set(event, handlers);
      }
      handlers.set(id, handler);
      return () => {
        const current = listeners.get(event);
        if (current && current.delete(id)) {
          if (current.size === 0) listeners.delete(event);
          invoke('events:unlisten', { event, id }).catch(() => {});
        }
      };
    });
  }

  function deliver(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = parse(payloadText);
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        // One failing handler must not keep the event from the others.
        setTimeout(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, '__ulvenardDeliver', { value: deliver });
  Object.defineProperty(window, 'ulvenardBridge', { value: Object.freeze({ invoke, listen }), enumerable: true });
})();
)js";

constexpr std::string_view EVENT_DELIVERY_SCRIPT = R"js(const deliver = window.__ulvenardDeliver;
if (typeof deliver === 'function') deliver(event, payload);
)js";

bool is_event_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
}

// Walks the value at `reader` and refuses a key met twice in any one object within it, at any depth, as
// every record the launcher reads from JSON refuses one: a call's arguments must not mean one thing to
// this reader and another to a reader that keeps the first of two keys. A heap stack, not recursion.
Result<void> refuse_repeated_keys(core::JsonReader reader) {
    // An open object has its members; an open array has none.
    std::vector<std::optional<core::JsonMembers>> open;
    auto enter = [&]() -> Result<void> {
        Result<core::JsonKind> kind = reader.peek();
        if (!kind) {
            return fail(std::move(kind.error()));
        }
        if (*kind == core::JsonKind::Object) {
            Result<core::JsonMembers> members = core::JsonMembers::open(reader, "an object");
            if (!members) {
                return fail(std::move(members.error()));
            }
            open.emplace_back(std::move(*members));
            return {};
        }
        if (*kind == core::JsonKind::Array) {
            Result<void> begun = reader.begin_array();
            if (begun) {
                open.emplace_back(std::nullopt);
            }
            return begun;
        }
        return reader.skip_value();
    };
    if (Result<void> first = enter(); !first) {
        return first;
    }
    while (!open.empty()) {
        bool more = false;
        if (open.back()) {
            Result<std::optional<core::JsonMember>> member = open.back()->next();
            if (!member) {
                return fail(std::move(member.error()));
            }
            more = member->has_value();
        } else {
            Result<bool> element = reader.next_element();
            if (!element) {
                return fail(std::move(element.error()));
            }
            more = *element;
        }
        if (!more) {
            open.pop_back();
            continue;
        }
        if (Result<void> entered = enter(); !entered) {
            return entered;
        }
    }
    return {};
}

// Builds the arguments' value from the library parser's events. Each member is appended to its object as
// it comes: the library's own builder first looks the key up among the members so far, which makes one
// object of n keys cost n squared on the UI thread, and refuse_repeated_keys has refused every repeat
// already. The parser's own number and string reading is kept, so the value is the one it would build.
class ArgumentsBuilder {
public:
    explicit ArgumentsBuilder(Json& root) : m_root(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    // Only the binary formats make these.
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) {
        m_open.push_back(place(Json::object()));
        return true;
    }
    bool key(Json::string_t& key) {
        auto& members = static_cast<Json::object_t::Container&>(m_open.back()->get_ref<Json::object_t&>());
        members.emplace_back(std::move(key), nullptr);
        m_member = &members.back().second;
        return true;
    }
    bool end_object() {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        m_open.push_back(place(Json::array()));
        return true;
    }
    bool end_array() {
        m_open.pop_back();
        return true;
    }
    template <typename Exception> bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    // Where a new value goes: the root, the end of the open array, or the member whose key came last. A
    // container is appended to only while it is the innermost open one, so the places kept in m_open stay
    // where they are.
    Json* place(Json value) {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        if (m_open.back()->is_array()) {
            auto& elements = m_open.back()->get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *m_member = std::move(value);
        return m_member;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }

    Json& m_root;
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
};

} // namespace

bool is_framework_command(std::string_view name) {
    return name.find(':') != std::string_view::npos;
}

std::string_view bridge_script() {
    return BRIDGE_SCRIPT;
}

std::string_view event_delivery_script() {
    return EVENT_DELIVERY_SCRIPT;
}

Result<BridgeMessage> read_bridge_message(std::string_view text) {
    if (text.size() > MAX_CALL_BYTES) {
        return fail(std::string(CALL_UNREADABLE));
    }
    // The strict reader walks the text with a heap stack and holds the arguments to its nesting limit, so
    // the value built from them afterwards is shallow enough for every copy and walk that follows.
    core::JsonReader reader(text);
    Result<core::JsonMembers> members = core::JsonMembers::open(reader, "a call");
    if (!members) {
        return fail(std::string(CALL_UNREADABLE));
    }
    std::optional<std::string> command;
    std::optional<core::KeptValue> args;
    while (true) {
        Result<std::optional<core::JsonMember>> member = members->next();
        if (!member) {
            return fail(std::string(CALL_UNREADABLE));
        }
        if (!*member) {
            break;
        }
        core::JsonReader& value = members->value();
        bool read = true;
        if ((*member)->key == "cmd") {
            Result<core::JsonString> name = value.read_string();
            read = name.has_value();
            if (name) {
                command = std::move(name->text);
            }
        } else if ((*member)->key == "args") {
            Result<core::KeptValue> kept = value.keep_value();
            read = kept.has_value() && refuse_repeated_keys(reader.at(*kept)).has_value();
            if (read) {
                args = *kept;
            }
        } else {
            // Held to the limit too, so that no part of a call nests deeper than the reader allows.
            read = value.keep_value().has_value();
        }
        if (!read) {
            return fail(std::string(CALL_UNREADABLE));
        }
    }
    if (!command || !reader.finish()) {
        return fail(std::string(CALL_UNREADABLE));
    }
    if (!args) {
        return BridgeMessage{std::move(*command), Json::object()};
    }
    Json parsed;
    ArgumentsBuilder builder(parsed);
    if (!Json::sax_parse(text.substr(args->begin, args->end - args->begin), &builder)) {
        return fail(std::string(CALL_UNREADABLE));
    }
    return BridgeMessage{std::move(*command), std::move(parsed)};
}

std::string envelope_text(const Reply& reply) {
    return to_envelope(reply).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_app_origin(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) {
        return false;
    }
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    bool app = scheme != nullptr && std::string_view(scheme) == "app" && host != nullptr &&
               std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 &&
               g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return app;
}

Result<void> check_event_name(std::string_view command, const Json& args) {
    const Json empty = Json::object();
    const Json& object = args.is_object() ? args : empty;
    auto event = object.find("event");
    if (event == object.end()) {
        return fail(argument_error(command, "event", missing_key_reason(command, "event")));
    }
    if (!event->is_string()) {
        return fail(argument_error(command, "event", invalid_type_reason(*event, "a string")));
    }
    const std::string& name = event->get_ref<const std::string&>();
    bool valid = !name.empty();
    for (char c : name) {
        valid = valid && is_event_name_character(c);
    }
    if (!valid) {
        return fail(
            argument_error(command, "event",
                           invalid_value_reason(*event, "an event name of letters, digits, -, /, : and _")));
    }
    return {};
}

} // namespace gtk
} // namespace ulvenard::framework
