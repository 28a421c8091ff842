// libcurl loaded on first use rather than at program start. libcurl brings some thirty
// shared libraries of its own (TLS, Kerberos, LDAP, SSH, IDN...): mapping and binding
// them took most of the agent's start-up, before it could listen, although only the
// relay and update clients need them, later and on their own threads. These are the
// functions the client calls, each forwarding to the library's own once loaded; when it
// cannot be loaded, the handles come out null and every call fails.
// The definitions below are the functions themselves, not the checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
  void* lib = nullptr;
  template <class F>
  F get(const char* name) const {
    return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
  }
#define QB_CURL_FN(ret, name, ...) ret (*name)(__VA_ARGS__) = get<ret (*)(__VA_ARGS__)>(#name)
  QB_CURL_FN(CURLcode, curl_global_init, long);
  QB_CURL_FN(CURL*, curl_easy_init, void);
  QB_CURL_FN(void, curl_easy_cleanup, CURL*);
  QB_CURL_FN(void, curl_easy_reset, CURL*);
  QB_CURL_FN(CURLcode, curl_easy_pause, CURL*, int);
  QB_CURL_FN(const char*, curl_easy_strerror, CURLcode);
  QB_CURL_FN(CURLcode, curl_easy_setopt, CURL*, CURLoption, ...);
  QB_CURL_FN(CURLM*, curl_multi_init, void);
  QB_CURL_FN(CURLMcode, curl_multi_cleanup, CURLM*);
  QB_CURL_FN(CURLMcode, curl_multi_setopt, CURLM*, CURLMoption, ...);
  QB_CURL_FN(CURLMcode, curl_multi_add_handle, CURLM*, CURL*);
  QB_CURL_FN(CURLMcode, curl_multi_remove_handle, CURLM*, CURL*);
  QB_CURL_FN(CURLMcode, curl_multi_perform, CURLM*, int*);
  QB_CURL_FN(CURLMcode, curl_multi_poll, CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  QB_CURL_FN(CURLMcode, curl_multi_wakeup, CURLM*);
  QB_CURL_FN(CURLMsg*, curl_multi_info_read, CURLM*, int*);
  QB_CURL_FN(const char*, curl_multi_strerror, CURLMcode);
  QB_CURL_FN(struct curl_slist*, curl_slist_append, struct curl_slist*, const char*);
  QB_CURL_FN(void, curl_slist_free_all, struct curl_slist*);
#undef QB_CURL_FN
};

// Loaded once, by the first caller; the functions are looked up after lib is set, in
// the order of the members.
const Curl& C() {
  static const Curl c{::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL)};
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return C().curl_global_init ? C().curl_global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init(void) {
  return C().curl_easy_init ? C().curl_easy_init() : nullptr;
}
void curl_easy_cleanup(CURL* h) {
  if (C().curl_easy_cleanup) C().curl_easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  if (C().curl_easy_reset) C().curl_easy_reset(h);
}
CURLcode curl_easy_pause(CURL* h, int mask) {
  return C().curl_easy_pause ? C().curl_easy_pause(h, mask) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode code) {
  return C().curl_easy_strerror ? C().curl_easy_strerror(code) : "libcurl unavailable";
}

// The option's number tells the type of its argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!C().curl_easy_setopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = C().curl_easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = C().curl_easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = C().curl_easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = C().curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    r = C().curl_easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

CURLM* curl_multi_init(void) {
  return C().curl_multi_init ? C().curl_multi_init() : nullptr;
}
CURLMcode curl_multi_cleanup(CURLM* m) {
  return C().curl_multi_cleanup ? C().curl_multi_cleanup(m) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!C().curl_multi_setopt) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = C().curl_multi_setopt(m, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = C().curl_multi_setopt(m, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = C().curl_multi_setopt(m, option, va_arg(ap, void (*)()));
  } else {
    r = C().curl_multi_setopt(m, option, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return r;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return C().curl_multi_add_handle ? C().curl_multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return C().curl_multi_remove_handle ? C().curl_multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return C().curl_multi_perform ? C().curl_multi_perform(m, running) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd* fds, unsigned int n, int ms, int* ret) {
  return C().curl_multi_poll ? C().curl_multi_poll(m, fds, n, ms, ret) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  return C().curl_multi_wakeup ? C().curl_multi_wakeup(m) : CURLM_BAD_HANDLE;
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  if (C().curl_multi_info_read) return C().curl_multi_info_read(m, left);
  if (left) *left = 0;
  return nullptr;
}
const char* curl_multi_strerror(CURLMcode code) {
  return C().curl_multi_strerror ? C().curl_multi_strerror(code) : "libcurl unavailable";
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  return C().curl_slist_append ? C().curl_slist_append(list, s) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  if (C().curl_slist_free_all) C().curl_slist_free_all(list);
}

}  // extern "C"
