// r_hooks.h -- installs R's routines as the library's host hooks.
#ifndef ORBEK_HOST_R_HOOKS_H
#define ORBEK_HOST_R_HOOKS_H

void install_r_hooks();

#endif  // ORBEK_HOST_R_HOOKS_H
