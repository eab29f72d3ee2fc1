/*
 * Finds one loaded library by part of its file name, reads its dynamic section in memory and
 * overwrites the table entries through which it calls the given symbols. rewriteSlots does the
 * work and counts the rewritten entries by redirect, in the order of the list it was given;
 * redirectImports adds the counts up, and redirectEach turns the zero counts into a list of
 * symbols. The library has to be loaded before either is called, since a library that is not found
 * leaves every count at zero.
 */
#include "got_patch.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace pjw {

namespace {

// Rewrites the slots; answers how many of each redirect's were rewritten.
std::vector<int> rewriteSlots(const char* library, const std::vector<Redirect>& redirects) {
  // Carries the arguments and the counts through dl_iterate_phdr's one data pointer, as the
  // callback is a plain function and captures nothing. patched[k] belongs to redirects[k].
  struct Search {
    const char* library;
    const std::vector<Redirect>* redirects;
    std::vector<int> patched;
  } search{library, &redirects, std::vector<int>(redirects.size(), 0)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        // Zero lets the iteration go on to the next object; from here on every return is 1, which
        // ends it at the first library that matches.
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, s->library) == nullptr) return 0;
        const ElfW(Addr) base = info->dlpi_addr;
        const ElfW(Dyn)* dynamic = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + info->dlpi_phdr[i].p_vaddr);
          }
        }
        if (dynamic == nullptr) return 1;
        // The loader may or may not have made these addresses absolute.
        auto absolute = [base](ElfW(Addr) address) { return address < base ? address + base : address; };
        const ElfW(Sym)* symbols = nullptr;
        const char* names = nullptr;
        std::vector<std::pair<const ElfW(Rela)*, std::size_t>> tables;
        ElfW(Addr) jmprel = 0, rela = 0;
        std::size_t jmprelSize = 0, relaSize = 0;
        // The relocation tables may come in any order relative to their sizes, so all values are
        // gathered first and paired up after the loop.
        for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
          switch (d->d_tag) {
            case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(d->d_un.d_ptr)); break;
            case DT_STRTAB: names = reinterpret_cast<const char*>(absolute(d->d_un.d_ptr)); break;
            case DT_JMPREL: jmprel = absolute(d->d_un.d_ptr); break;
            case DT_PLTRELSZ: jmprelSize = d->d_un.d_val; break;
            case DT_RELA: rela = absolute(d->d_un.d_ptr); break;
            case DT_RELASZ: relaSize = d->d_un.d_val; break;
            default: break;
          }
        }
        if (symbols == nullptr || names == nullptr) return 1;
        // The sizes are in bytes: 48 with entries of 24 bytes makes two.
        if (jmprel) tables.emplace_back(reinterpret_cast<const ElfW(Rela)*>(jmprel), jmprelSize / sizeof(ElfW(Rela)));
        if (rela) tables.emplace_back(reinterpret_cast<const ElfW(Rela)*>(rela), relaSize / sizeof(ElfW(Rela)));
        ElfW(Addr) relroStart = 0, relroEnd = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            relroStart = base + info->dlpi_phdr[i].p_vaddr;
            relroEnd = relroStart + info->dlpi_phdr[i].p_memsz;
          }
        }
        const long page = sysconf(_SC_PAGESIZE);
        for (const auto& [table, count] : tables) {
          for (std::size_t i = 0; i < count; ++i) {
            const auto type = ELF64_R_TYPE(table[i].r_info);
            // On x86-64 both kinds hold the function's plain address, so the target can be written
            // over it as it is.
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const char* name = names + symbols[ELF64_R_SYM(table[i].r_info)].st_name;
            for (std::size_t k = 0; k < s->redirects->size(); ++k) {
              const Redirect& r = (*s->redirects)[k];
              if (std::strcmp(name, r.symbol) != 0) continue;
              auto* slot = reinterpret_cast<void**>(base + table[i].r_offset);
              // mprotect wants the start of a page: with pages of 4,096 bytes, a slot at 0x5018
              // gives 0x5000.
              auto* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~static_cast<uintptr_t>(page - 1));
              // A table under RELRO is read-only once relocated; it stays so.
              const auto at = reinterpret_cast<ElfW(Addr)>(slot);
              const bool relro = at >= relroStart && at < relroEnd;
              // An entry whose page cannot be made writable is left alone and not counted.
              if (relro && mprotect(start, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) continue;
              *slot = r.target;
              if (relro) mprotect(start, static_cast<std::size_t>(page), PROT_READ);
              ++s->patched[k];
            }
          }
        }
        return 1;
      },
      &search);
  return search.patched;
}

}  // namespace

int redirectImports(const char* library, const std::vector<Redirect>& redirects) {
  int patched = 0;
  for (const int count : rewriteSlots(library, redirects)) patched += count;
  return patched;
}

std::vector<std::string> redirectEach(const char* library, const std::vector<Redirect>& redirects) {
  const std::vector<int> patched = rewriteSlots(library, redirects);
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < redirects.size(); ++k) {
    // One rewritten entry is enough to keep a symbol off the list.
    if (patched[k] == 0) missing.emplace_back(redirects[k].symbol);
  }
  return missing;
}

}  // namespace pjw
