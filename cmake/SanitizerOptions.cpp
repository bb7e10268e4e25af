// SPDX-License-Identifier: Apache-2.0
// Linked into every program of a build with PARCALL_SANITIZE: the defaults
// the sanitizers read before ASAN_OPTIONS and UBSAN_OPTIONS, so that a plain
// ctest run, a test's child processes and a person running a program by hand
// all stop at the first finding and have leaks checked at exit. Either
// variable still overrides them.
extern "C" {

const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=1";
}

const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

}  // extern "C"
