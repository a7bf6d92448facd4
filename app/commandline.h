#pragma once

// What the agent's command line and environment ask for before anything starts.

#include <optional>

namespace commandline {

// Handles --help, --version and settings that make no sense; returns the exit code when the
// process should end at once (having printed why), nothing when the agent should run.
std::optional<int> check(int argc, char** argv);

} // namespace commandline
