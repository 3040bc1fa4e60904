// The session suites check their processes in children that end with _Exit, which skips the
// end-of-process summary through which ThreadSanitizer turns a report into a failing exit
// code. Stopping at the first report makes any race fail the child, and so the test.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif
