#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <exception>
#include <future>
#include <mutex>
#include <string>

namespace ulvenard::platform {
namespace {

struct Loading {
    std::once_flag started;
    std::shared_future<Result<Curl>> loaded;
};

Loading& loading() {
    static Loading state;
    return state;
}

template <typename Function>
void find(void* library, const char* library_name, const char* name, Function& function,
          std::string& missing) {
    // The loader hands out plain addresses; each is the function of that name with the header's signature.
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr && missing.empty())
        missing = std::string(library_name) + " lacks " + name;
}

} // namespace

Result<Curl> load_curl_from(const char* library) {
    // Local: its symbols stay out of the process's global scope, where every later library's names would
    // be looked up past them. It is never closed: handles and callbacks of it live to the process's end.
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return fail(why != nullptr ? why : std::string("could not load ") + library);
    }
    Curl curl{};
    CURLcode (*global_init)(long) = nullptr;
    std::string missing;
    find(handle, library, "curl_global_init", global_init, missing);
    find(handle, library, "curl_easy_init", curl.easy_init, missing);
    find(handle, library, "curl_easy_setopt", curl.easy_setopt, missing);
    find(handle, library, "curl_easy_perform", curl.easy_perform, missing);
    find(handle, library, "curl_easy_getinfo", curl.easy_getinfo, missing);
    find(handle, library, "curl_easy_cleanup", curl.easy_cleanup, missing);
    find(handle, library, "curl_easy_strerror", curl.easy_strerror, missing);
    find(handle, library, "curl_share_init", curl.share_init, missing);
    find(handle, library, "curl_share_setopt", curl.share_setopt, missing);
    find(handle, library, "curl_share_cleanup", curl.share_cleanup, missing);
    find(handle, library, "curl_share_strerror", curl.share_strerror, missing);
    find(handle, library, "curl_slist_append", curl.slist_append, missing);
    find(handle, library, "curl_slist_free_all", curl.slist_free_all, missing);
    if (!missing.empty())
        return fail(missing);
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return fail(curl.easy_strerror(code));
    return curl;
}

void start_loading_curl() {
    Loading& state = loading();
    std::call_once(state.started, [&state] {
        try {
            state.loaded =
                std::async(std::launch::async, [] { return load_curl_from(CURL_LIBRARY); }).share();
        } catch (const std::exception&) {
            // No thread to spare: it loads here, on the caller's.
            std::promise<Result<Curl>> here;
            here.set_value(load_curl_from(CURL_LIBRARY));
            state.loaded = here.get_future().share();
        }
    });
}

Result<const Curl*> load_curl() {
    start_loading_curl();
    const Result<Curl>& loaded = loading().loaded.get();
    if (!loaded)
        return fail(loaded.error());
    return &*loaded;
}

} // namespace ulvenard::platform
