#pragma once
// The main window.
namespace qvlf {

struct Home;

// Builds the main window over the given home and runs the event loop until it closes. Returns the exit status.
int run_window(const Home& home, int argc, char** argv);

}  // namespace qvlf
