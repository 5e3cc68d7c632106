// The sanitizers' built-in settings for a database test program; include it in one file of the
// program. libpqxx 6.4 does not free libpq's result of a statement whose connection broke, and
// OpenSSL keeps per-thread state (error queue, random generator) of the threads on which libpq
// connected, which it does not free when they end: LeakSanitizer is told so. Whole allocation
// stacks, so that the suppressions can see past OpenSSL's frames.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpqxx-6.4.so\nleak:PQconnectPoll\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
