#include <malloc.h>

#include "agent/cli/main_entry.h"

int main(int argc, char** argv, char** envp) {
  // One malloc arena for all threads: the agent's few threads allocate
  // little and rarely, and an arena per thread kept about 2 MB of freed
  // memory resident for good. Set before any thread starts.
  mallopt(M_ARENA_MAX, 1);
  return halvora::agentMain(argc, argv, envp);
}
