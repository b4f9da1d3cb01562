// console.h -- the test build's stand-in for R's console and error routines.
//
// Rprintf and REprintf append to captured strings; Rf_error records its
// message and jumps to shim_error_env, as R's own error jumps to its top
// level.  Library code does not know which build it is in.
#ifndef ORBEK_TEST_CONSOLE_H
#define ORBEK_TEST_CONSOLE_H

#include <csetjmp>
#include <string>

extern std::string shim_stdout;   // everything printed through Rprintf
extern std::string shim_stderr;   // everything printed through REprintf
extern std::string shim_error;    // the message of the last Rf_error
extern jmp_buf shim_error_env;    // where Rf_error jumps to
// host_interrupt_pending() answers true at the look after this many more
// looks (0: the next one), then false again; -1 (the default): never.
extern long shim_interrupt_after;

void shim_reset();

#endif
