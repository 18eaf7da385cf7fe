// The allocation limit of the hardening tests: under the address sanitizer
// an allocation beyond 256 MB ends the program with the sanitizer's report
// (which the damage tests read back from a child's standard error), so that a
// count read from a damaged file can never size a buffer unnoticed. No table
// of these tests needs a fraction of that. Keep it equal to AllocationLimitMb
// (damage_check_support.h); ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256"; }
