#pragma once
// The process entry: picks the run mode from the command line alone, before anything touches the home folder.
#include <string>
#include <vector>

namespace qvlf {

enum class RunMode { window, agent, version, help };

// "--mcp" anywhere after the program name: agent mode. "-c" and everything else is ignored: we start no helper
// processes, so no launch is ever a helper's. Beyond those, "--version" and "--help" answer and exit.
RunMode select_run_mode(const std::vector<std::string>& args);

std::string usage_text();

// Runs the whole process and returns its exit status.
int run(int argc, char** argv);

}  // namespace qvlf
