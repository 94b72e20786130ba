/*
 * Compares the first bytes of a program with constants fixed when the agent was compiled, and
 * refuses at the first mismatch with its reason. The tests run from the identification bytes to
 * the wider header fields, because the earlier ones settle how the later bytes are to be read.
 */
#include "modules/app/elf_check.h"

#include <elf.h>
#include <fmt/format.h>

#include <cstring>

namespace halvora::app {
namespace {

constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// The processor the agent itself was built for.
constexpr uint16_t kMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#elif defined(__powerpc64__)
    EM_PPC64;
#elif defined(__s390x__)
    EM_S390;
#elif defined(__mips__)
    EM_MIPS;
#elif defined(__loongarch__)
    EM_LOONGARCH;
#else
#error "unknown processor: add its ELF machine number"
#endif

Status refuse(std::string_view why) { return fail(fmt::format("not an ELF executable for this machine: {}", why)); }

}  // namespace

Status checkElfExecutable(std::string_view head) {
  const size_t need = kClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  // The length test guards the memcmp and the e_ident reads below, which index head without a
  // bound check.
  if (head.size() < EI_NIDENT || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return refuse("no ELF header");
  if (static_cast<unsigned char>(head[EI_CLASS]) != kClass) {
    return refuse(fmt::format("{}-bit program", head[EI_CLASS] == ELFCLASS64 ? 64 : 32));
  }
  // Must come before e_type and e_machine are read: they are copied as native integers, with no
  // byte swapping.
  if (static_cast<unsigned char>(head[EI_DATA]) != kData) return refuse("other byte order");
  if (head.size() < need) return refuse("header cut short");
  // e_type and e_machine follow e_ident in both classes, in the file's
  // byte order, which is the machine's own here.
  uint16_t type = 0;
  uint16_t machine = 0;
  // e_type lies at offset 16 and e_machine at 18. memcpy is used because head need not be aligned
  // for a uint16_t.
  std::memcpy(&type, head.data() + EI_NIDENT, sizeof type);
  std::memcpy(&machine, head.data() + EI_NIDENT + sizeof type, sizeof machine);
  // Position-independent executables carry ET_DYN, so accepting ET_EXEC alone would refuse them.
  if (type != ET_EXEC && type != ET_DYN) return refuse(fmt::format("file type {} is not a program", type));
  if (machine != kMachine) return refuse(fmt::format("built for machine {}, this machine is {}", machine, kMachine));
  return {};
}

}  // namespace halvora::app
