#pragma once
// A meeting as Markdown: the notes document, the transcript document, both together, and a proposed file name.
// Writes no file. Times are local; names of days and months are English whatever the user's locale.
#include <string>
#include <vector>

#include "core/meeting.h"

namespace qvlf {

std::string notes_markdown(const Meeting& meeting, const Notes& notes);
std::string transcript_markdown(const Meeting& meeting, const std::vector<Segment>& segments);
std::string full_markdown(const Meeting& meeting, const Notes& notes, const std::vector<Segment>& segments);

// "{yyyy-mm-dd} {title letters, digits, blanks, - and _, at most 60}{suffix}"; never empty, never a path.
std::string safe_filename(const std::string& title, double started_at, const std::string& suffix = ".md");

// Local date and time in words: "Tuesday 5 March 2024, 9:07 AM".
std::string _stamp(double seconds_since_epoch);

}  // namespace qvlf
