// Process entry: builds the registry, then parses and runs the command line.
#pragma once

namespace halvora {

int agentMain(int argc, char** argv, char** envp);

}  // namespace halvora
