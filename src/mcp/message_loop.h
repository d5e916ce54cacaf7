#pragma once
// The agent server's wire: one JSON-RPC message per line in, one response per line out.
#include <cstddef>
#include <iosfwd>

namespace qvlf {

class Server;

// Lines longer than this are read through and dropped, so one runaway line cannot exhaust memory.
inline constexpr std::size_t MAX_LINE_BYTES = 64u << 20;

// Reads `in` line by line until it ends, answering each message on `out` as one line, flushed at once. Lines
// that are blank, not JSON, or not a message are skipped without a reply.
void serve(Server& server, std::istream& in, std::ostream& out);

}  // namespace qvlf
