#include "asr/cpu_probe.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace qvlf::asr::cpu {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

// Asks CPUID directly: not every compiler's __builtin_cpu_supports knows "f16c" or "avx512vnni".
unsigned xcr0() {
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return lo;
}

bool probe_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool avx = (ecx & bit_AVX) != 0, f16c = (ecx & bit_F16C) != 0, osxsave = (ecx & bit_OSXSAVE) != 0;
  if (!avx || !f16c || !osxsave) return false;
  return (xcr0() & 0x6u) == 0x6u;  // SSE and AVX state
}

bool probe_avx512_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned AVX512F = 1u << 16, AVX512BW = 1u << 30;  // leaf 7, ebx
  constexpr unsigned AVX512_VNNI = 1u << 11;                   // leaf 7, ecx
  if ((ebx & AVX512F) == 0 || (ebx & AVX512BW) == 0 || (ecx & AVX512_VNNI) == 0) return false;
  return (xcr0() & 0xE6u) == 0xE6u;  // SSE, AVX, opmask and both halves of the upper ZMM state
}

bool probe_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & bit_AVX2) == 0) return false;
  return (xcr0() & 0x6u) == 0x6u;  // SSE and AVX state
}

}  // namespace

bool has_avx2() {
  static const bool yes = probe_avx2();
  return yes;
}

bool has_f16c() {
  static const bool yes = probe_f16c();
  return yes;
}

bool has_avx512_vnni() {
  static const bool yes = probe_avx512_vnni();
  return yes;
}

#else

bool has_f16c() { return false; }
bool has_avx512_vnni() { return false; }
bool has_avx2() { return false; }

#endif

}  // namespace qvlf::asr::cpu
