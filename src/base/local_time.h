#pragma once
// Local calendar time for the texts the program shows and the names it gives files. The names of days and months
// are our own English ones: a window process runs under the user's locale, and these texts must not follow it.
#include <ctime>
#include <string>
#include <string_view>

namespace qvlf {

inline constexpr std::string_view WEEKDAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
inline constexpr std::string_view MONTH_NAMES[] = {"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};

// The local calendar time of an instant in seconds since the epoch, fractions cut off. An instant that is not
// finite, or that the C library cannot convert, reads as the epoch.
std::tm local_time(double seconds);

// strftime over local_time. For numeric fields only (%Y, %m, %d, %H, %M, %S): %a, %b and their kin would follow
// the process locale.
std::string format_local_time(double seconds, const char* format);

// "9:07 AM": a 12-hour clock without a leading zero, the minutes, then AM or PM.
std::string clock_12h(const std::tm& tm);

}  // namespace qvlf
