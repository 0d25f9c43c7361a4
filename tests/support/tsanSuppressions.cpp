// Linked into every test program of a ThreadSanitizer build, and into drctl, which tests run as a
// child process.
//
// OpenSSL is not instrumented: its reference counts are atomics the sanitizer cannot see, so when
// one thread drops its reference to a shared OpenSSL object and another thread then frees it, the
// lock inside that object looks unsynchronised. Races inside OpenSSL are invisible either way;
// only these lock-lifetime reports are silenced, never a report from the project's own code.
extern "C" const char* __tsan_default_suppressions()
{
   return "race:CRYPTO_THREAD_lock_free\n";
}
