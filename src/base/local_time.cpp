#include "base/local_time.h"

#include <cmath>
#include <cstdio>

namespace qvlf {

std::tm local_time(double seconds) {
  // Beyond this the year no longer fits the C library's int; NaN and infinities never reach localtime_r.
  constexpr double LIMIT = 1e15;
  std::time_t t = 0;
  if (std::isfinite(seconds) && std::abs(seconds) < LIMIT) t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    t = 0;
    localtime_r(&t, &tm);
  }
  return tm;
}

std::string format_local_time(double seconds, const char* format) {
  const std::tm tm = local_time(seconds);
  char buffer[128];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

std::string clock_12h(const std::tm& tm) {
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char text[16];
  std::snprintf(text, sizeof text, "%d:%02d %s", hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return text;
}

}  // namespace qvlf
