// A small reader of PE32 images, enough to check what a built DLL exports
// and imports.
#ifndef QEL_TESTS_PE_IMAGE_H_
#define QEL_TESTS_PE_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qeltest {

class PeImage {
 public:
  struct Export {
    std::string name;  // empty for an export by ordinal only
    std::uint32_t ordinal;
    std::uint32_t rva;
  };
  struct Import {
    std::string dll;
    bool byOrdinal;
    std::uint32_t ordinal;  // when byOrdinal
    std::string name;       // otherwise
  };

  // Reads the image at `path`; ok() tells whether it parsed, error() why not.
  explicit PeImage(const std::string& path);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::uint16_t machine() const { return machine_; }
  std::uint16_t characteristics() const { return characteristics_; }
  std::uint16_t optionalMagic() const { return optionalMagic_; }
  std::uint32_t timeDateStamp() const { return timeDateStamp_; }
  const std::vector<Export>& exports() const { return exports_; }
  const std::vector<Import>& imports() const { return imports_; }

  // Whether `rva` lies in a section that holds executable code.
  bool IsCode(std::uint32_t rva) const;
  // The 32-bit little-endian word at `rva`; false when it is not in the file.
  bool ReadWord(std::uint32_t rva, std::uint32_t* word) const;

 private:
  struct Section {
    std::uint32_t rva, size, fileOffset, fileSize, characteristics;
  };
  bool Parse();
  bool At(std::uint32_t offset, std::uint32_t size) const;
  std::uint16_t U16(std::uint32_t offset) const;
  std::uint32_t U32(std::uint32_t offset) const;
  // File offset of `rva`, or 0 when it lies in no section's file data.
  std::uint32_t Offset(std::uint32_t rva) const;
  std::string CString(std::uint32_t rva) const;

  std::vector<unsigned char> bytes_;
  std::vector<Section> sections_;
  std::uint16_t machine_ = 0, characteristics_ = 0, optionalMagic_ = 0;
  std::uint32_t timeDateStamp_ = 0;
  std::vector<Export> exports_;
  std::vector<Import> imports_;
  std::string error_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_PE_IMAGE_H_
