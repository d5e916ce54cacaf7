#pragma once
// What this CPU and its operating system can run, asked of CPUID once per process: the instruction sets the
// runtime picks its kernels by. Thread: any.
namespace qvlf::asr::cpu {

// AVX and F16C, with the operating system saving the YMM registers: half-precision weights convert in hardware.
bool has_f16c();
// AVX-512 F, BW and VNNI, with the operating system saving the opmask and ZMM registers.
bool has_avx512_vnni();
// AVX2, with the operating system saving the YMM registers.
bool has_avx2();

}  // namespace qvlf::asr::cpu
