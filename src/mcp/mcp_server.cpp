#include "mcp/mcp_server.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

#include "frame/config.h"
#include "mcp/dispatch.h"
#include "mcp/message_loop.h"
#include "frame/paths.h"
#include "core/meetings.h"

namespace qvlf {

int mcp_main(const Home& home, std::istream& in, std::ostream& out) {
  // Standard output belongs to the protocol; everything else goes to the diagnostics stream.
  std::ostream& diagnostics = home.diagnostics ? *home.diagnostics : std::cerr;
  std::unique_ptr<Meetings> meetings;
  try {
    meetings = std::make_unique<Meetings>(home.locations, load_config(home));
  } catch (const std::exception& e) {
    diagnostics << "The meeting library cannot be opened: " << e.what() << std::endl;
    return 1;
  }
  // A client that goes away mid-reply ends the loop through the stream's failure, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  Server server(*meetings, home.brand.app_name);
  serve(server, in, out);
  meetings->close();
  return 0;
}

}  // namespace qvlf
