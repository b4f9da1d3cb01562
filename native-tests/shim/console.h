// console.h -- the test build's host: the hooks it installs capture what
// the library prints and stand in for R's error and interrupt routines.
//
// Printing appends to captured strings; the fail hook records its message
// and jumps to shim_error_env, as R's Rf_error jumps to its top level.
// Library code does not know which host it runs under.
#ifndef ORBEK_TEST_CONSOLE_H
#define ORBEK_TEST_CONSOLE_H

#include <csetjmp>
#include <string>

extern std::string shim_stdout;  // everything printed through host_print
extern std::string shim_stderr;  // everything printed through host_print_error
extern std::string shim_error;   // the message of the last host_fail
extern jmp_buf shim_error_env;   // where host_fail jumps to
// host_interrupt_pending() answers true at the look after this many more
// looks (0: the next one), then false again; -1 (the default): never.
extern long shim_interrupt_after;

void shim_reset();

#endif
