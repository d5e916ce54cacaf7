#pragma once
// Notes written by a language model from the transcript, with the extractive notes as the floor: any failure on
// the model path (no backend, a failed request, an answer that is not the expected JSON, a blank summary)
// returns extract_notes unchanged. Nothing a model writes keeps an em dash or an en dash.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/notes/llm.h"
#include "core/notes/notes.h"
#include "core/meeting.h"

namespace qvlf {

// Items read from each of "decisions" and "actions": only this many array elements are looked at.
inline constexpr std::size_t MAX_WRITTEN_ITEMS = 15;
inline constexpr std::size_t MAX_TRANSCRIPT_CHARS = 24'000;

// Never fails. `backend` may be null (returns the extractive notes); `label` becomes Notes::backend on success.
// Thread: blocks the calling worker for as long as the backend takes.
Notes generated_notes(const std::vector<Segment>& segments, const Backend* backend, const std::string& label);

// The system prompt (655 code points, one line).
extern const std::string_view _SYSTEM;

// "[m:ss] text" lines; longer than `max_chars` code points: the head and tail with a marker between them.
std::string _transcript_for_model(const std::vector<Segment>& segments, std::size_t max_chars = MAX_TRANSCRIPT_CHARS);
// The JSON value in a model's answer (a code fence and prose around one object are tolerated), or none.
std::optional<Json> _load_json(const std::optional<std::string>& answer);
// "h:mm:ss", "m:ss" or "s" (text or integer) as seconds; anything else 0.
double _parse_clock(const Json& value);
// Every em or en dash, with the whitespace around it, becomes ", ".
std::string _de_dash(std::string_view text);

}  // namespace qvlf
