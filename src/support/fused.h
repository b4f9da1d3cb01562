// fused.h -- whether this build fuses a product and a sum into one rounding.
//
// Compilers may contract x * y + z into a fused multiply-add, rounded once
// instead of twice (GCC does so by default where the target has the
// instruction, as on arm64, or under -mfma -ffp-contract=fast).  Every
// floating-point result of the library may then differ in its last bits from
// a build that rounds twice; results of one build stay the same bits on any
// number of threads and through either entry point.
#ifndef ORBEK_SUPPORT_FUSED_H
#define ORBEK_SUPPORT_FUSED_H

// True when this file's compilation contracted its x * y + z: with x = 1 +
// 2^-30, y = 1 - 2^-30 and z = -1, the product rounded alone is 1 and the
// sum 0, while the fused form gives -2^-60.
bool build_fuses_multiply_add();

#endif  // ORBEK_SUPPORT_FUSED_H
