/* A shared library that crashes the process loading it: what a broken CSP can do. */
#include <signal.h>

__attribute__((constructor)) static void crashOnLoad(void) { raise(SIGSEGV); }
