#pragma once
// RAII for C library handles: Handle<sqlite3_stmt, sqlite3_finalize> frees with the library's own function.
#include <memory>

namespace qvlf {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const noexcept { Free(p); }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, Freer<Free>>;

}  // namespace qvlf
