#pragma once
// The agent server: MCP (JSON-RPC 2.0, one message per line) over standard input and output, read-only.
#include <iosfwd>

namespace qvlf {

struct Home;

// Serves `in` until it ends, writing only responses to `out`. Returns the exit status.
int mcp_main(const Home& home, std::istream& in, std::ostream& out);

}  // namespace qvlf
