#include "agent/cli/main_entry.h"

int main(int argc, char** argv, char** envp) { return halvora::agentMain(argc, argv, envp); }
