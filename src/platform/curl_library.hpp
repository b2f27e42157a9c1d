#pragma once
// libcurl, the HTTPS client of the Friends service and the self-update, loaded when the launcher first
// asks for it rather than when the program starts. The library and what it pulls in (TLS, LDAP, SSH, the
// PKCS#11 modules) take longer to load and set up than the launcher takes to build its window, so the
// launcher starts loading it on a thread of its own and the window is built meanwhile.
//
// Thread-safe: any thread may start the load or wait for it; the load runs once for the process.

#include "core/result.hpp"

#include <curl/curl.h>

namespace ulvenard::platform {

// The functions of libcurl the launcher calls, with the library's own signatures.
struct Curl {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
    const char* (*share_strerror)(CURLSHcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// The library the launcher was built against; its ABI has kept this name since 2006.
inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// Begins loading the library and its global set-up on a thread of its own, once for the process; at
// once.
void start_loading_curl();

// The loaded library, once loaded and set up: it waits for a load already begun, or loads it on this
// thread. Fails with the loader's or the library's description, the same on every call.
Result<const Curl*> load_curl();

// Loads `library` on this thread, apart from the process's own load: the functions, or the loader's
// description of why not. For tests of the failure.
Result<Curl> load_curl_from(const char* library);

} // namespace ulvenard::platform
