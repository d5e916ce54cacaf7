#pragma once
// Typed errors whose what() is the sentence a person reads. Front ends catch them at their edge.
#include <stdexcept>

namespace qvlf {

// A thing the caller named does not exist ("The recording is missing: {path}").
struct NotFoundError : std::runtime_error { using std::runtime_error::runtime_error; };
// A caller passed something the operation refuses ("unknown state: {state}", "No such meeting.").
struct InvalidArgumentError : std::invalid_argument { using std::invalid_argument::invalid_argument; };
// A file we read is not what it claims to be (a truncated model, a library that is not SQLite).
struct FormatError : std::runtime_error { using std::runtime_error::runtime_error; };

}  // namespace qvlf
