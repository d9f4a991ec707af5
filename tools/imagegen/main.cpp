// imagegen: writes the firmware image that the program carries, as C++ source.
//
//   imagegen --output FILE [--loader-hex FILE] [--code-hex FILE] [--corrupt]
//   imagegen --write-loader-hex FILE --write-code-hex FILE
//
// Without HEX files the default image of the release shape is generated. --corrupt damages one
// code byte after the check value is taken (a test build that must refuse to run).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/imagegen/imagegen.h"

namespace {

const char USAGE[] =
    "usage: imagegen --output FILE [--loader-hex FILE] [--code-hex FILE] [--corrupt]\n"
    "       imagegen --write-loader-hex FILE --write-code-hex FILE\n";

std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw imagegen::ImageError(name + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Through a temporary name, so a failed run never leaves a half-written file for the build to use.
void write_file(const std::string& name, const std::string& content) {
  const std::string temporary = name + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw imagegen::ImageError(temporary + ": cannot be written");
  }
  if (std::rename(temporary.c_str(), name.c_str()) != 0)
    throw imagegen::ImageError(name + ": cannot be written");
}

struct Options {
  std::string output, loader_hex, code_hex, write_loader_hex, write_code_hex;
  bool corrupt = false;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* target = nullptr;
    if (arg == "--output")
      target = &options.output;
    else if (arg == "--loader-hex")
      target = &options.loader_hex;
    else if (arg == "--code-hex")
      target = &options.code_hex;
    else if (arg == "--write-loader-hex")
      target = &options.write_loader_hex;
    else if (arg == "--write-code-hex")
      target = &options.write_code_hex;
    else if (arg == "--corrupt") {
      options.corrupt = true;
      continue;
    } else
      return false;
    if (++i == argc || argv[i][0] == '\0') return false;
    *target = argv[i];
  }
  return !options.output.empty() || !options.write_loader_hex.empty() || !options.write_code_hex.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    imagegen::Streams streams = imagegen::default_streams();
    if (!options.loader_hex.empty())
      streams.loader = imagegen::read_hex(read_file(options.loader_hex), options.loader_hex);
    if (!options.code_hex.empty())
      streams.code = imagegen::read_hex(read_file(options.code_hex), options.code_hex);

    if (!options.write_loader_hex.empty())
      write_file(options.write_loader_hex, imagegen::write_hex(streams.loader));
    if (!options.write_code_hex.empty())
      write_file(options.write_code_hex, imagegen::write_hex(streams.code));

    if (!options.output.empty()) {
      // The default keeps the release's cuts; a maker's stream is cut near-equally.
      const imagegen::BlockLengths blocks = options.code_hex.empty()
                                                ? imagegen::RELEASE_BLOCK_LENGTHS
                                                : imagegen::near_equal_blocks(streams.code.size());
      imagegen::CarriedImage image = imagegen::pack(std::move(streams), blocks);
      image.generated = options.loader_hex.empty() || options.code_hex.empty();
      std::string origin =
          std::string(options.loader_hex.empty() ? "the default loader" : "the maker's loader") +
          (options.code_hex.empty() ? " and the default code" : " and the maker's code");
      if (options.corrupt) {
        imagegen::corrupt(image);
        origin += ", with one code byte deliberately damaged";
      }
      write_file(options.output, imagegen::carried_image_source(image, origin));
    }
  } catch (const std::exception& error) {
    std::cerr << "imagegen: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
