// scope.h -- how a failure leaves the library: by a jump or by an exception.
//
// This is the one boundary between the two mechanisms.  At the published
// entry points of the matrix library a failure is longjmp(kelim_env, code)
// (matrix/kelim.cpp), and a poll for a user interrupt never throws.  Inside,
// a native entry point of the package (orbek_engine and the .Call entries)
// holds a kelim_scope while it computes; while any scope is alive, library
// failures are thrown as kelim_error and interrupts as interrupt_error, so
// that every destructor runs, and the entry point reports to the host once
// its C++ objects are gone.  Nothing inside the library catches a jump.
#ifndef ORBEK_SUPPORT_SCOPE_H
#define ORBEK_SUPPORT_SCOPE_H

// True while some kelim_scope is alive.
bool kelim_scope_active();

// Scopes begin and end on the host's thread only, outside parallel regions;
// the threads of a computation only read whether one is active, so that a
// failure on any of them is thrown.
class kelim_scope {
public:
    kelim_scope();
    ~kelim_scope();
    kelim_scope(const kelim_scope&) = delete;
    void operator=(const kelim_scope&) = delete;
};

#endif  // ORBEK_SUPPORT_SCOPE_H
