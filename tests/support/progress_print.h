#pragma once
// Transcription phases by name in test failures, instead of their bytes.
#include <ostream>

#include "core/speech/transcribe.h"

namespace qvlf {

inline void PrintTo(Progress::Phase phase, std::ostream* out) {
  switch (phase) {
    case Progress::Phase::loading: *out << "loading"; return;
    case Progress::Phase::transcribing: *out << "transcribing"; return;
    case Progress::Phase::done: *out << "done"; return;
  }
  *out << "phase " << static_cast<int>(phase);
}

}  // namespace qvlf
