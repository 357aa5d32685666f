/*
 * Reads a 32-bit Windows image as plain bytes and collects its header fields, sections, exports
 * and imports without loading it. The constructor takes in the whole file and runs Parse, which
 * fills the section list before the directories, because Offset needs it to turn the image's
 * relative addresses into file offsets. U16 and U32 give 0 past the end of the file, and Offset
 * gives 0 for an address without file data. A failure leaves a message in error_, while fields
 * read before it keep their values.
 */
#include "tests/pe_image.h"

#include <fstream>
#include <iterator>

namespace qeltest {

namespace {
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint32_t kOrdinalFlag32 = 0x80000000;
constexpr int kDirExport = 0;
constexpr int kDirImport = 1;
}  // namespace

PeImage::PeImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error_ = "cannot open " + path;
    return;
  }
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Keeps a more exact message that Parse has already set.
  if (!Parse() && error_.empty()) error_ = "malformed image";
}

bool PeImage::At(std::uint32_t offset, std::uint32_t size) const {
  // Subtracts rather than adds: offset 0xFFFFFFFF plus size 2 would wrap to 1 and pass.
  return offset <= bytes_.size() && size <= bytes_.size() - offset;
}

std::uint16_t PeImage::U16(std::uint32_t o) const {
  // Low byte first: 4D 5A reads as 0x5A4D.
  return At(o, 2) ? static_cast<std::uint16_t>(bytes_[o] | bytes_[o + 1] << 8) : 0;
}

std::uint32_t PeImage::U32(std::uint32_t o) const {
  return At(o, 4) ? static_cast<std::uint32_t>(U16(o)) | static_cast<std::uint32_t>(U16(o + 2)) << 16 : 0;
}

std::uint32_t PeImage::Offset(std::uint32_t rva) const {
  for (const Section& s : sections_) {
    // Bounded by the size in the file, so a section's zero-filled tail has no offset. In a section
    // at 0x1000 stored at 0x400, 0x1010 gives 0x410.
    if (rva >= s.rva && rva - s.rva < s.fileSize) return s.fileOffset + (rva - s.rva);
  }
  return 0;
}

std::string PeImage::CString(std::uint32_t rva) const {
  std::string out;
  for (std::uint32_t o = Offset(rva); o != 0 && o < bytes_.size() && bytes_[o] != 0; ++o) {
    out.push_back(static_cast<char>(bytes_[o]));
  }
  return out;
}

bool PeImage::IsCode(std::uint32_t rva) const {
  for (const Section& s : sections_) {
    // Uses the size in memory, unlike Offset.
    if (rva >= s.rva && rva - s.rva < s.size) return (s.characteristics & kScnMemExecute) != 0;
  }
  return false;
}

bool PeImage::ReadWord(std::uint32_t rva, std::uint32_t* word) const {
  const std::uint32_t o = Offset(rva);
  // Tells an unreadable address from a word that is 0, which U32 alone cannot.
  if (o == 0 || !At(o, 4)) return false;
  *word = U32(o);
  return true;
}

bool PeImage::Parse() {
  if (U16(0) != 0x5A4D) return false;  // "MZ"
  const std::uint32_t pe = U32(0x3C);
  if (U32(pe) != kPeSignature) return false;
  const std::uint32_t coff = pe + 4;
  machine_ = U16(coff);
  const std::uint16_t sectionCount = U16(coff + 2);
  timeDateStamp_ = U32(coff + 4);
  const std::uint16_t optionalSize = U16(coff + 16);
  characteristics_ = U16(coff + 18);
  const std::uint32_t opt = coff + 20;
  optionalMagic_ = U16(opt);
  // The directory offsets below, 92 and 96, hold for PE32 only.
  if (optionalMagic_ != 0x10B) {
    error_ = "not a PE32 image";
    return false;
  }
  const std::uint32_t dirCount = U32(opt + 92);
  auto directory = [&](int index, std::uint32_t* rva, std::uint32_t* size) {
    if (static_cast<std::uint32_t>(index) >= dirCount) return false;
    *rva = U32(opt + 96 + 8 * index);
    *size = U32(opt + 100 + 8 * index);
    return *rva != 0;
  };
  const std::uint32_t sectionTable = opt + optionalSize;
  // Checked up front, since U32 would turn missing headers into zeros.
  if (!At(sectionTable, 40u * sectionCount)) return false;
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const std::uint32_t s = sectionTable + 40 * i;
    // In the file the size in memory comes before the address; here the address is first.
    sections_.push_back({U32(s + 12), U32(s + 8), U32(s + 20), U32(s + 16), U32(s + 36)});
  }

  std::uint32_t rva = 0, size = 0;
  if (directory(kDirExport, &rva, &size)) {
    const std::uint32_t e = Offset(rva);
    if (e == 0 || !At(e, 40)) return false;
    const std::uint32_t base = U32(e + 16);
    const std::uint32_t functionCount = U32(e + 20);
    const std::uint32_t nameCount = U32(e + 24);
    const std::uint32_t functions = Offset(U32(e + 28));
    const std::uint32_t names = Offset(U32(e + 32));
    const std::uint32_t nameOrdinals = Offset(U32(e + 36));
    for (std::uint32_t i = 0; i < functionCount; ++i) {
      const std::uint32_t target = U32(functions + 4 * i);
      // A gap in the ordinals; later entries keep their numbers.
      if (target == 0) continue;
      Export ex{std::string(), base + i, target};
      for (std::uint32_t n = 0; n < nameCount; ++n) {
        // The ordinal table holds indexes without the base. An export that no entry names keeps an
        // empty name.
        if (U16(nameOrdinals + 2 * n) == i) ex.name = CString(U32(names + 4 * n));
      }
      exports_.push_back(ex);
    }
  }
  if (directory(kDirImport, &rva, &size)) {
    for (std::uint32_t d = Offset(rva); At(d, 20) && U32(d + 12) != 0; d += 20) {
      const std::string dll = CString(U32(d + 12));
      // Falls back to the address table when there is no lookup table.
      const std::uint32_t lookup = U32(d) != 0 ? U32(d) : U32(d + 16);
      for (std::uint32_t t = Offset(lookup); t != 0 && At(t, 4) && U32(t) != 0; t += 4) {
        const std::uint32_t thunk = U32(t);
        if (thunk & kOrdinalFlag32) {
          imports_.push_back({dll, true, thunk & 0xFFFF, std::string()});
        } else {
          // Skips the two-byte hint before the name.
          imports_.push_back({dll, false, 0, CString(thunk + 2)});
        }
      }
    }
  }
  return true;
}

}  // namespace qeltest
