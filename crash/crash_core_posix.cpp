// A core file gdb reads: an ELF header of type ET_CORE, a note segment (the crashing thread's status
// and registers, the process description, the auxiliary vector) and one load segment per readable
// mapping holding its memory. The layout follows the System V ABI; the record types come from glibc.
#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crash/crash_core.h"

long crashPageSize = 4096;

namespace {

constexpr size_t kMaxMappings = 8192;
constexpr size_t kNoteNameSize = 8;  // "CORE" with its zero, padded to 4 bytes

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t flags = 0;
};

// Static: the handler runs on a small alternate stack, and only under the crash lock.
char mapsText[1 << 20];
Mapping mappings[kMaxMappings];
size_t mappingCount = 0;
char auxv[8192];
size_t auxvSize = 0;
elf_prstatus threadStatus;
elf_prpsinfo processInfo;

uint64_t parseHex(const char*& text) {
  uint64_t value = 0;
  for (;; ++text) {
    const char c = *text;
    if (c >= '0' && c <= '9') value = value * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else return value;
  }
}

// The kernel's variable data pages ([vvar] and its relatives) fault on read.
bool isSkipped(const char* line, const char* end) {
  for (const char* p = line; p + 5 <= end; ++p) {
    if (memcmp(p, "[vvar", 5) == 0) return true;
  }
  return false;
}

// The header line "start-end perms offset dev inode path" of a mapping in /proc/self/smaps.
void addMapping(const char* line, const char* end) {
  Mapping mapping;
  mapping.start = parseHex(line);
  ++line;
  mapping.end = parseHex(line);
  ++line;
  if (end - line < 4 || line[0] != 'r' || isSkipped(line, end) || mappingCount == kMaxMappings) return;
  mapping.flags = PF_R | (line[1] == 'w' ? PF_W : 0) | (line[2] == 'x' ? PF_X : 0);
  mappings[mappingCount++] = mapping;
}

bool isHeaderLine(const char* line, const char* end) {
  return line < end && ((*line >= '0' && *line <= '9') || (*line >= 'a' && *line <= 'f'));
}

// "VmFlags: rd wr mr mw me dd ..." closes a mapping's fields; "dd" marks memory that asked not to
// be dumped (the kernel leaves it out of its own cores; a sanitizer's terabytes of shadow are such).
bool isDontDumpLine(const char* line, const char* end) {
  constexpr char kFlags[] = "VmFlags:";
  if (end - line < static_cast<std::ptrdiff_t>(sizeof kFlags - 1) || memcmp(line, kFlags, sizeof kFlags - 1) != 0) return false;
  for (const char* p = line + sizeof kFlags - 1; p + 3 <= end; ++p) {
    if (p[0] == ' ' && p[1] == 'd' && p[2] == 'd' && (p + 3 == end || p[3] == ' ')) return true;
  }
  return false;
}

// Returns where the unfinished last line starts. `lastHeaderKept` tells whether the mapping whose
// fields follow was added, so that its "dd" flag can take it back out.
const char* addLines(const char* text, const char* textEnd, bool& lastHeaderKept) {
  for (const char* line = text; line < textEnd;) {
    const char* end = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(textEnd - line)));
    if (end == nullptr) return line;
    if (isHeaderLine(line, end)) {
      const size_t before = mappingCount;
      addMapping(line, end);
      lastHeaderKept = mappingCount > before;
    } else if (lastHeaderKept && isDontDumpLine(line, end)) {
      --mappingCount;
      lastHeaderKept = false;
    }
    line = end + 1;
  }
  return textEnd;
}

// Streams /proc/self/smaps through a fixed buffer: the file is far larger than the list of mappings.
void readMappings() {
  mappingCount = 0;
  const int file = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  bool lastHeaderKept = false;
  size_t held = 0;
  for (;;) {
    const ssize_t got = read(file, mapsText + held, sizeof mapsText - held);
    if (got <= 0) break;
    const char* textEnd = mapsText + held + got;
    const char* rest = addLines(mapsText, textEnd, lastHeaderKept);
    held = static_cast<size_t>(textEnd - rest);
    if (held == sizeof mapsText) held = 0;  // a line longer than the buffer: not one of ours
    memmove(mapsText, rest, held);
  }
  close(file);
}

// The registers in the order of the kernel's user_regs_struct, which is what NT_PRSTATUS holds.
void fillRegisters(const ucontext_t& context, user_regs_struct& registers) {
  const greg_t* g = context.uc_mcontext.gregs;
  auto at = [g](int index) { return static_cast<unsigned long long>(g[index]); };
  registers.r15 = at(REG_R15);
  registers.r14 = at(REG_R14);
  registers.r13 = at(REG_R13);
  registers.r12 = at(REG_R12);
  registers.rbp = at(REG_RBP);
  registers.rbx = at(REG_RBX);
  registers.r11 = at(REG_R11);
  registers.r10 = at(REG_R10);
  registers.r9 = at(REG_R9);
  registers.r8 = at(REG_R8);
  registers.rax = at(REG_RAX);
  registers.rcx = at(REG_RCX);
  registers.rdx = at(REG_RDX);
  registers.rsi = at(REG_RSI);
  registers.rdi = at(REG_RDI);
  registers.orig_rax = ~0ull;
  registers.rip = at(REG_RIP);
  registers.cs = at(REG_CSGSFS) & 0xFFFF;
  registers.eflags = at(REG_EFL);
  registers.rsp = at(REG_RSP);
  registers.ss = 0x2B;
  // The thread pointer: glibc keeps the TCB's own address at its start.
  unsigned long long threadPointer = 0;
  asm volatile("mov %%fs:0, %0" : "=r"(threadPointer));
  registers.fs_base = threadPointer;
}

void fillNotes(const ucontext_t& context, int signal, int threadId, const char* executableName) {
  memset(&threadStatus, 0, sizeof threadStatus);
  threadStatus.pr_info.si_signo = signal;
  threadStatus.pr_cursig = static_cast<short>(signal);
  threadStatus.pr_pid = threadId;
  threadStatus.pr_ppid = getppid();
  threadStatus.pr_pgrp = getpgrp();
  threadStatus.pr_sid = getsid(0);
  user_regs_struct registers{};
  fillRegisters(context, registers);
  static_assert(sizeof registers == sizeof threadStatus.pr_reg);
  memcpy(&threadStatus.pr_reg, &registers, sizeof registers);

  memset(&processInfo, 0, sizeof processInfo);
  processInfo.pr_sname = 'R';
  processInfo.pr_pid = getpid();
  processInfo.pr_ppid = getppid();
  processInfo.pr_pgrp = getpgrp();
  processInfo.pr_sid = getsid(0);
  strncpy(processInfo.pr_fname, executableName, sizeof processInfo.pr_fname - 1);
  const size_t argumentsLength = readWhole("/proc/self/cmdline", processInfo.pr_psargs, sizeof processInfo.pr_psargs - 1);
  for (size_t i = 0; i + 1 < argumentsLength; ++i) {
    if (processInfo.pr_psargs[i] == '\0') processInfo.pr_psargs[i] = ' ';
  }
  auxvSize = readWhole("/proc/self/auxv", auxv, sizeof auxv);
}

size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

size_t noteSize(size_t descriptorSize) { return sizeof(Elf64_Nhdr) + kNoteNameSize + padded(descriptorSize); }

bool writeAt(int file, const void* data, size_t size, uint64_t& offset) {
  const ssize_t written = pwrite(file, data, size, static_cast<off_t>(offset));
  offset += size;
  return written == static_cast<ssize_t>(size);
}

bool writeNote(int file, uint32_t type, const void* descriptor, size_t size, uint64_t& offset) {
  Elf64_Nhdr header{};
  header.n_namesz = 5;
  header.n_descsz = static_cast<Elf64_Word>(size);
  header.n_type = type;
  const char name[kNoteNameSize] = "CORE";
  const uint64_t end = offset + noteSize(size);
  const bool written = writeAt(file, &header, sizeof header, offset) && writeAt(file, name, sizeof name, offset) &&
                       writeAt(file, descriptor, size, offset);
  offset = end;
  return written;
}

bool writeHeaders(int file, uint64_t notesOffset, uint64_t notesSize, uint64_t dataOffset) {
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(mappingCount + 1);
  uint64_t offset = 0;
  if (!writeAt(file, &header, sizeof header, offset)) return false;
  Elf64_Phdr notes{};
  notes.p_type = PT_NOTE;
  notes.p_offset = notesOffset;
  notes.p_filesz = notesSize;
  notes.p_align = 4;
  if (!writeAt(file, &notes, sizeof notes, offset)) return false;
  for (size_t i = 0; i < mappingCount; ++i) {
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_flags = mappings[i].flags;
    load.p_offset = dataOffset;
    load.p_vaddr = mappings[i].start;
    load.p_filesz = load.p_memsz = mappings[i].end - mappings[i].start;
    load.p_align = static_cast<uint64_t>(crashPageSize);
    dataOffset += load.p_filesz;
    if (!writeAt(file, &load, sizeof load, offset)) return false;
  }
  return true;
}

// Pages the kernel cannot read for us stay a hole of zeros in the file. The system call is made
// directly: a memory checker's pwrite checks the bytes it is given, and a dump hands it every byte
// of the process, the checker's own guard zones included.
void writeMemory(int file, const Mapping& mapping, uint64_t offset) {
  constexpr uint64_t kChunk = 1 << 20;
  const uint64_t page = static_cast<uint64_t>(crashPageSize);
  for (uint64_t address = mapping.start; address < mapping.end;) {
    const uint64_t size = mapping.end - address < kChunk ? mapping.end - address : kChunk;
    const long written = syscall(SYS_pwrite64, file, address, size, offset + address - mapping.start);
    address += written > 0 ? static_cast<uint64_t>(written) : page;
  }
}

}  // namespace

size_t readWhole(const char* path, char* buffer, size_t capacity) {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  size_t length = 0;
  while (length < capacity) {
    const ssize_t got = read(file, buffer + length, capacity - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(file);
  return length;
}

bool writeCoreFile(int file, const ucontext_t& context, int signal, int threadId, const char* executableName) {
  readMappings();
  fillNotes(context, signal, threadId, executableName);
  const uint64_t page = static_cast<uint64_t>(crashPageSize);
  const uint64_t notesOffset = sizeof(Elf64_Ehdr) + (mappingCount + 1) * sizeof(Elf64_Phdr);
  const uint64_t notesSize = noteSize(sizeof threadStatus) + noteSize(sizeof processInfo) + noteSize(auxvSize);
  const uint64_t dataOffset = (notesOffset + notesSize + page - 1) / page * page;
  uint64_t offset = notesOffset;
  if (!writeHeaders(file, notesOffset, notesSize, dataOffset) ||
      !writeNote(file, NT_PRSTATUS, &threadStatus, sizeof threadStatus, offset) ||
      !writeNote(file, NT_PRPSINFO, &processInfo, sizeof processInfo, offset) ||
      !writeNote(file, NT_AUXV, auxv, auxvSize, offset)) {
    return false;
  }
  offset = dataOffset;
  for (size_t i = 0; i < mappingCount; ++i) {
    writeMemory(file, mappings[i], offset);
    offset += mappings[i].end - mappings[i].start;
  }
  return ftruncate(file, static_cast<off_t>(offset)) == 0;
}
