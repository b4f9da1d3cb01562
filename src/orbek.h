// orbek.h -- the umbrella header of the orbek native library, the one a
// C++ caller includes.
//
// The library is built in layers, each with its own header(s), each file
// including only the layers below its own:
//   support/   threads, interrupt polling, the work meter, the host's hooks
//   matrix/    matrix/matrix.h: the `matrix` value type and every operation
//              of the matrix library, with the failure convention
//   correlation/  correlation/correlation.h: the working-correlation models
//              and the root search
//   engine/    engine/engine.h: the mean-model functions, the independence
//              model, the scale estimate and the .C entry point orbek_engine
//   host/      the only layer that includes R: the .Call entries
//              (host/calls.h) and the hooks R installs
// This header declares the published interface, the first three of these
// headers; a caller that includes Rinternals.h first also gets the .Call
// entry points.
#ifndef ORBEK_H
#define ORBEK_H

#include "correlation/correlation.h"
#include "engine/engine.h"
#include "matrix/matrix.h"

#ifdef R_INTERNALS_H_
#include "host/calls.h"
#endif

#endif  // ORBEK_H
