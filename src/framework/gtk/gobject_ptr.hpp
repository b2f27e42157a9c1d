#pragma once
// Owning pointers for the GObject and GLib values the window side holds, so every reference taken is
// dropped exactly once.

#include <glib-object.h>

#include <utility>

namespace ulvenard::framework::gtk {

// Holds one reference to a GObject.
template <typename T> class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Takes a reference of its own to an object it is lent ("transfer none").
    static GObjectPtr share(T* object) {
        if (object != nullptr) {
            g_object_ref(object);
        }
        return GObjectPtr(object);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset() {
        if (m_object != nullptr) {
            g_object_unref(m_object);
            m_object = nullptr;
        }
    }

private:
    explicit GObjectPtr(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

// Holds memory GLib allocated (g_free).
class GText {
public:
    explicit GText(char* text) : m_text(text) {}
    GText(const GText&) = delete;
    GText& operator=(const GText&) = delete;
    ~GText() { g_free(m_text); }
    const char* get() const { return m_text; }
    explicit operator bool() const { return m_text != nullptr; }

private:
    char* m_text;
};

// Holds a GError.
class GErrorPtr {
public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() {
        if (m_error != nullptr) {
            g_error_free(m_error);
        }
    }
    GError** out() { return &m_error; }
    GError* get() const { return m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    const char* message() const { return m_error != nullptr ? m_error->message : ""; }

private:
    GError* m_error = nullptr;
};

} // namespace ulvenard::framework::gtk
