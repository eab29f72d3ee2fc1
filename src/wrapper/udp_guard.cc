#include "udp_guard.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "datagram_filter.h"

namespace pjw {
namespace {

std::function<void(const std::string&)> dropReport;

bool isDatagramSocket(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
}

ssize_t guardedRecvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) {
  // belle-sip peeks only to learn the sender; what it peeks is not parsed.
  if ((flags & MSG_PEEK) != 0 || !isDatagramSocket(fd)) {
    return ::recvfrom(fd, buffer, length, flags, address, addressLength);
  }
  // Read the whole datagram (MSG_TRUNC gives its real size) so that nothing
  // of a dropped one is left for the next read.
  thread_local std::vector<char> datagram(65536);
  const ssize_t size = ::recvfrom(fd, datagram.data(), datagram.size(), flags | MSG_TRUNC, address,
                                  addressLength);
  if (size < 0) return size;
  DatagramVerdict verdict =
      static_cast<std::size_t>(size) > datagram.size()
          ? DatagramVerdict{std::nullopt, "a datagram larger than 64 KiB"}
          : admitDatagram(std::string_view(datagram.data(), static_cast<std::size_t>(size)));
  if (!verdict.bytes) {
    if (dropReport) dropReport(verdict.why);
    // belle-sip closes a channel on any read error (with the transactions
    // that use it) and reads 0 as a closed peer: a keep-alive is what it
    // takes in its stride.
    verdict.bytes = "\r\n\r\n";
  }
  const std::size_t copied = std::min(length, verdict.bytes->size());
  std::memcpy(buffer, verdict.bytes->data(), copied);
  return static_cast<ssize_t>(copied);
}

struct Redirect {
  const char* symbol;
  void* target;
};

// Rewrites the entries of belle-sip's global offset table that name the
// symbols; answers how many were rewritten.
int patchBelleSip(const std::vector<Redirect>& redirects) {
  struct Search {
    const std::vector<Redirect>* redirects;
    int patched = 0;
  } search{&redirects};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libbellesip.so") == nullptr) return 0;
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
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const char* name = names + symbols[ELF64_R_SYM(table[i].r_info)].st_name;
            for (const Redirect& r : *s->redirects) {
              if (std::strcmp(name, r.symbol) != 0) continue;
              auto* slot = reinterpret_cast<void**>(base + table[i].r_offset);
              auto* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~static_cast<uintptr_t>(page - 1));
              // A table under RELRO is read-only once relocated; it stays so.
              const auto at = reinterpret_cast<ElfW(Addr)>(slot);
              const bool relro = at >= relroStart && at < relroEnd;
              if (relro && mprotect(start, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) continue;
              *slot = r.target;
              if (relro) mprotect(start, static_cast<std::size_t>(page), PROT_READ);
              ++s->patched;
            }
          }
        }
        return 1;
      },
      &search);
  return search.patched;
}

}  // namespace

bool installUdpGuard(std::function<void(const std::string& why)> onDrop) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  dropReport = std::move(onDrop);
  if (!installed) {
    // Only the SIP channels read through bctbx_recvfrom; belle-sip's DNS
    // resolver calls recvfrom itself and is left alone.
    installed = patchBelleSip({{"bctbx_recvfrom", reinterpret_cast<void*>(&guardedRecvfrom)}}) > 0;
  }
  return installed;
}

}  // namespace pjw
