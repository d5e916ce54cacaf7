#include "core/store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qvlf {

std::string format_clock(double seconds) {
  // Non-finite values and negatives read as nothing elapsed; huge values clamp rather than overflow.
  if (!std::isfinite(seconds) || seconds < 1) seconds = 0;
  const double whole = std::trunc(std::min(seconds, 9.2e18));
  const auto total = static_cast<long long>(whole);
  const long long hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
  char buf[48];
  if (hours > 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", hours, minutes, secs);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", minutes, secs);
  return buf;
}

}  // namespace qvlf
