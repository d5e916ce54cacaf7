#pragma once
// The process entry: picks the run mode from the command line alone, before anything touches the home folder.
#include <string>
#include <vector>

namespace qvlf {

enum class RunMode { window, agent, version, help };

// "--mcp" anywhere after the program name: agent mode. "-c" is ignored (no helper processes are used). We also
// answer "--version" and "--help". Everything else is ignored.
RunMode select_run_mode(const std::vector<std::string>& args);

// Runs the whole process for the arguments (program name first) and returns the exit status.
int run(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace qvlf
