#pragma once
// The build targets baseline x86-64; loops that run over every activation of every layer also get AVX2 and
// AVX-512 copies, picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QVLF_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QVLF_VECTOR_CLONES
#endif
