// mzheader: puts a 32-byte MZ header without relocations in front of a flat real-mode image
// linked at offset 0x100, so that DOS loads it as a tiny-model program: CS = SS = the PSP's
// segment, IP = 0x100, SP = 0xFFFC, with the rest of the 64 KB segment allocated beyond the image.
//
//   mzheader IMAGE.BIN PROGRAM.EXE
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace {

constexpr uint32_t HEADER_BYTES = 32;  // two paragraphs: the fixed fields, no relocation table
constexpr uint32_t PAGE = 512;
constexpr uint32_t PARAGRAPH = 16;
constexpr uint32_t PSP_BYTES = 0x100;
constexpr uint32_t SEGMENT_BYTES = 0x10000;
// DOS loads the image one paragraph-segment of 0x10 above the PSP; these relative segments bring CS
// and SS back down onto the PSP.
constexpr uint16_t PSP_RELATIVE = 0xFFF0;
constexpr uint16_t ENTRY_IP = 0x100;
constexpr uint16_t STACK_TOP = 0xFFFC;
constexpr uint16_t ALL_MEMORY = 0xFFFF;

void put16(std::vector<uint8_t>& header, size_t at, uint32_t value) {
  header[at] = static_cast<uint8_t>(value);
  header[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mzheader IMAGE.BIN PROGRAM.EXE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "mzheader: " << argv[1] << ": cannot be read\n";
    return 1;
  }
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint32_t file_bytes = HEADER_BYTES + static_cast<uint32_t>(image.size());
  if (image.empty() || file_bytes > 0xFFFF * PAGE) {
    std::cerr << "mzheader: " << argv[1] << ": " << image.size() << " bytes cannot be an MZ image\n";
    return 1;
  }
  // The stack and any .bss beyond the file: paragraphs DOS must add to reach the segment's end.
  const uint32_t image_end = PSP_BYTES + static_cast<uint32_t>(image.size());
  const uint32_t extra =
      image_end < SEGMENT_BYTES ? (SEGMENT_BYTES - image_end + PARAGRAPH - 1) / PARAGRAPH : 0;

  std::vector<uint8_t> header(HEADER_BYTES, 0);
  header[0] = 'M';
  header[1] = 'Z';
  put16(header, 2, file_bytes % PAGE);               // bytes in the last page
  put16(header, 4, (file_bytes + PAGE - 1) / PAGE);  // pages
  put16(header, 6, 0);                               // relocations
  put16(header, 8, HEADER_BYTES / PARAGRAPH);        // header paragraphs
  put16(header, 10, extra);                          // minimum allocation
  put16(header, 12, ALL_MEMORY);                     // maximum allocation
  put16(header, 14, PSP_RELATIVE);                   // SS
  put16(header, 16, STACK_TOP);                      // SP
  put16(header, 18, 0);                              // checksum (unused by DOS)
  put16(header, 20, ENTRY_IP);                       // IP
  put16(header, 22, PSP_RELATIVE);                   // CS
  put16(header, 24, 0x1C);                           // relocation table offset
  put16(header, 26, 0);                              // overlay

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out.flush()) {
    std::cerr << "mzheader: " << argv[2] << ": cannot be written\n";
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
