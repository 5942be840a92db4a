// Built into every sanitizer build of the wrapper and its tests: Asio 1.22
// allocates its recycled handler memory with aligned_alloc and frees it with
// operator delete, which glibc accepts but AddressSanitizer reports as a
// mismatch. Remove once Asio pairs the two.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
