/*
 * Finds which loaded ELF images hold given code addresses and formats their build ids.
 * ImagesContaining has the dynamic linker call VisitImage for each loaded object, with a Search
 * that carries the addresses in and the matches out. VisitImage works from the program headers in
 * memory, and BuildIdIn walks the mapped notes, so the object files need not be opened.
 */
#include "logger/sentry/debug_images.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace verdane::sentry {

namespace {

std::string ProgramPath() {
  std::array<char, 4096> buffer{};
  // readlink does not terminate its result, so the string is built from the returned length. A
  // failure gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// The GNU build id in one PT_NOTE segment, or empty.
std::string BuildIdIn(const dl_phdr_info& info, const ElfW(Phdr) & note) {
  const auto* at = reinterpret_cast<const unsigned char*>(info.dlpi_addr + note.p_vaddr);
  const auto* end = at + note.p_memsz;
  const std::size_t align = note.p_align == 8 ? 8 : 4;
  // Rounds up to the alignment: with 4, a size of 5 becomes (5 + 3) / 4 * 4 = 8.
  const auto padded = [align](std::size_t n) { return (n + align - 1) / align * align; };
  while (at + sizeof(ElfW(Nhdr)) <= end) {
    const auto* header = reinterpret_cast<const ElfW(Nhdr)*>(at);
    const unsigned char* name = at + sizeof(ElfW(Nhdr));
    const unsigned char* desc = name + padded(header->n_namesz);
    // A note that claims to reach beyond the segment ends the walk before its contents are read.
    if (desc + header->n_descsz > end) break;
    // The name size counts the terminating null, hence 4 for "GNU".
    if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 &&
        std::string_view(reinterpret_cast<const char*>(name), 4) == std::string_view("GNU\0", 4)) {
      return std::string(reinterpret_cast<const char*>(desc), header->n_descsz);
    }
    at = desc + padded(header->n_descsz);
  }
  return {};
}

struct Search {
  const std::vector<std::uintptr_t>* addresses;
  std::vector<DebugImage> found;
};

int VisitImage(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  // The range starts inverted so that an object without loadable segments still has low >= high
  // below and is skipped.
  std::uintptr_t low = std::numeric_limits<std::uintptr_t>::max();
  std::uintptr_t high = 0;
  std::string buildId;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      low = std::min<std::uintptr_t>(low, info->dlpi_addr + segment.p_vaddr);
      high = std::max<std::uintptr_t>(high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_NOTE && buildId.empty()) {
      buildId = BuildIdIn(*info, segment);
    }
  }
  if (low >= high) return 0;
  // Mappings start on a page boundary; the image begins where its first page is mapped.
  low &= ~static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE) - 1);
  const bool used = std::any_of(search.addresses->begin(), search.addresses->end(),
                                [&](std::uintptr_t a) { return a >= low && a < high; });
  // Zero tells dl_iterate_phdr to go on; any other value would end the iteration before later
  // images were seen.
  if (!used) return 0;
  // The program itself is listed under an empty name.
  std::string path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                         ? std::string(info->dlpi_name)
                         : ProgramPath();
  search.found.push_back(DebugImage{std::move(path), low, high - low, std::move(buildId)});
  return 0;
}

}  // namespace

std::vector<DebugImage> ImagesContaining(const std::vector<std::uintptr_t>& addresses) {
  Search search{&addresses, {}};
  // With no addresses nothing could match, so the walk is skipped.
  if (!addresses.empty()) ::dl_iterate_phdr(VisitImage, &search);
  return std::move(search.found);
}

std::string DebugIdOf(std::string_view buildId) {
  std::array<unsigned char, 16> bytes{};
  // Longer ids are cut to 16 bytes and shorter ones keep zeros at the end.
  std::copy_n(buildId.begin(), std::min(buildId.size(), bytes.size()), bytes.begin());
  // Reverses the first field of four bytes and the next two of two bytes each: 01 02 03 04 05 06
  // 07 08 is printed as 04030201-0605-0807.
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
  std::swap(bytes[4], bytes[5]);
  std::swap(bytes[6], bytes[7]);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string CodeIdOf(std::string_view buildId) {
  std::string out;
  out.reserve(buildId.size() * 2);
  // Reading as unsigned char keeps bytes from 0x80 up from being taken as negative numbers.
  for (unsigned char c : buildId) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace verdane::sentry
