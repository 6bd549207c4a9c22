// Default options of the sanitizers' runtime in sanitizer and fuzz builds; ASAN_OPTIONS in the environment
// still sets any of them.
//
// intercept_tls_get_addr=0: clang 16's runtime misreads the thread-local storage of a library loaded with
// dlopen under glibc 2.36 (a range from a few hundred bytes to 4 GiB), and the leak check at exit then
// crashes instead of reporting. Without the interception that storage is not searched for pointers: the leak
// check stays on, at worst reporting a block that only such storage still points to.
//
// external_symbolizer_path: the symbolizer the build found. Clang's runtime does not find it on its own, and
// reports and leak suppressions need function names; the end-to-end suite runs brev with an environment of
// its own, so the path is carried here rather than in ASAN_SYMBOLIZER_PATH.
#ifdef BREV_SYMBOLIZER
#define BREV_SYMBOLIZER_OPTION ":external_symbolizer_path=" BREV_SYMBOLIZER
#else
#define BREV_SYMBOLIZER_OPTION ""
#endif

const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "intercept_tls_get_addr=0" BREV_SYMBOLIZER_OPTION; }
