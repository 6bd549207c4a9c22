// Default options of the sanitizers' runtime in sanitizer and fuzz builds; ASAN_OPTIONS in the environment
// still sets any of them.
//
// intercept_tls_get_addr=0: clang 16's runtime misreads the thread-local storage of a library loaded with
// dlopen under glibc 2.36 (a range from a few hundred bytes to 4 GiB), and the leak check at exit then
// crashes instead of reporting. Without the interception that storage is not searched for pointers: the leak
// check stays on, at worst reporting a block that only such storage still points to.
const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "intercept_tls_get_addr=0"; }
