#include "app/entry.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "core/audio/audio_library.h"
#include "core/meetings.h"
#include "frame/brand.h"
#include "frame/config.h"
#include "frame/paths.h"
#include "frame/single_instance.h"
#include "mcp/mcp_server.h"
#ifdef QVLF_HAVE_UI
#include "ui/app.h"
#endif

namespace qvlf {
namespace {

bool has(const std::vector<std::string>& args, const char* flag) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), flag) != args.end();
}

int window_mode(int argc, char** argv) {
  Home home = start_home(std::cout);
  if (!acquire(home.locations)) return 0;  // another window runs: leave quietly
  // The audio library's start briefly silences standard output and error: do it before any thread exists.
  ensure_audio_library();
#ifdef QVLF_HAVE_UI
  // The settings are read and the engine built once, here; the window borrows both and is gone, its worker
  // joined, before the engine goes.
  ensure_dirs(home.locations);
  Settings settings = load_config(home);
  Meetings engine(home.locations, settings);
  return run_window(home, engine, std::move(settings), argc > 0 && argv[0] ? argv[0] : "quiverleaf-meeting-notes");
#else
  (void)argc;
  (void)argv;
  std::cerr << "This build has no window; run it with --mcp to serve agents." << std::endl;
  return 1;
#endif
}

}  // namespace

RunMode select_run_mode(const std::vector<std::string>& args) {
  if (has(args, "--mcp")) return RunMode::agent;
  if (has(args, "--help")) return RunMode::help;
  if (has(args, "--version")) return RunMode::version;
  return RunMode::window;
}

std::string usage_text() {
  return "Usage: quiverleaf-meeting-notes [--mcp]\n"
         "\n"
         "Records meetings on this computer, transcribes them locally and keeps the notes.\n"
         "\n"
         "  (no arguments)  open the window\n"
         "  --mcp           serve the meeting library read-only to AI agents (MCP over standard input/output)\n"
         "  --version       print the version and exit\n"
         "  --help          print this text and exit\n";
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    switch (select_run_mode(args)) {
      case RunMode::version:
        std::cout << VERSION << std::endl;
        return 0;
      case RunMode::help:
        std::cout << usage_text() << std::flush;
        return 0;
      case RunMode::agent: {
        // Standard output carries only MCP messages: settings complaints go to standard error.
        const Home home = start_home(std::cerr);
        return mcp_main(home, std::cin, std::cout);
      }
      case RunMode::window:
        return window_mode(argc, argv);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace qvlf
