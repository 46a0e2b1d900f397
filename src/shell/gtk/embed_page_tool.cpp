// Build-time tool: writes the C++ table of every file in a folder, Brotli-compressed, so that the
// program carries its page and icons and reads nothing from disk when it runs.
//   kavesk-embed-page FOLDER FUNCTION_NAME OUTPUT.cpp

#include <fstream>
#include <iostream>

#include "shell/page_assets.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kavesk-embed-page FOLDER FUNCTION_NAME OUTPUT.cpp\n";
    return 2;
  }
  auto source = kavesk::embedded_table_source(argv[1], argv[2]);
  if (!source) {
    std::cerr << "kavesk-embed-page: " << source.error() << '\n';
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << *source;
  if (!out.flush()) {
    std::cerr << "kavesk-embed-page: cannot write " << argv[3] << '\n';
    return 1;
  }
  return 0;
}
