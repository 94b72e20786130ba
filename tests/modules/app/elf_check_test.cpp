// Only programs this machine can start may replace the agent.
#include "modules/app/elf_check.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/fs.h"

namespace halvora::app {
namespace {

std::string ownHeader() {
  auto self = readFile("/proc/self/exe");
  EXPECT_TRUE(self);
  return self ? self->substr(0, kElfHeaderBytes) : std::string();
}

std::string withShort(std::string head, size_t offset, uint16_t v) {
  std::memcpy(head.data() + offset, &v, sizeof v);
  return head;
}

TEST(ElfCheck, AcceptsOnlyProgramsOfThisMachine) {
  const std::string own = ownHeader();
  ASSERT_EQ(own.size(), kElfHeaderBytes);
  std::string otherClass = own;
  otherClass[EI_CLASS] = own[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  std::string otherOrder = own;
  otherOrder[EI_DATA] = own[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
  uint16_t machine = 0;
  std::memcpy(&machine, own.data() + EI_NIDENT + 2, 2);
  const uint16_t otherMachine = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;

  struct Case {
    std::string name;
    std::string head;
    std::string error;  // empty: accepted
  } cases[] = {
      {"own", own, ""},
      {"empty", "", "no ELF header"},
      {"script", "#!/bin/sh\necho hi\n", "no ELF header"},
      {"magic only", "\x7f" "ELF", "no ELF header"},
      {"cut short", own.substr(0, 20), "header cut short"},
      {"other class", otherClass, otherClass[EI_CLASS] == ELFCLASS64 ? "64-bit program" : "32-bit program"},
      {"other order", otherOrder, "other byte order"},
      {"object file", withShort(own, EI_NIDENT, ET_REL), "file type 1 is not a program"},
      {"core dump", withShort(own, EI_NIDENT, ET_CORE), "file type 4 is not a program"},
      {"other machine", withShort(own, EI_NIDENT + 2, otherMachine),
       "built for machine " + std::to_string(otherMachine) + ", this machine is " + std::to_string(machine)},
  };
  for (const auto& c : cases) {
    auto st = checkElfExecutable(c.head);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), "not an ELF executable for this machine: " + c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvora::app
