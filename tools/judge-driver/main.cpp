// Runs the client update's judgement of an installed client once, for the judging benchmark
// (bench/judging):
//   kavesk-judge-driver CLIENT_DIR LIST_PATH
// LIST_PATH holds the client's files, one path relative to CLIENT_DIR a line, as the file index names
// them. The judgement is the update's look at which of them are there as the player's own (each
// folder on the way judged, each file opened through them). Prints the seconds it took; exits 0 when
// every file counted as there, 1 otherwise.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "mpclient/client_update.hpp"

int main(int argc, char** argv) {
  using namespace kavesk;
  if (argc != 3) {
    std::cerr << "usage: kavesk-judge-driver CLIENT_DIR LIST_PATH\n";
    return 2;
  }
  std::vector<mpclient::IndexedFile> files;
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    mpclient::IndexedFile file;
    file.path = line;
    files.push_back(std::move(file));
  }
  auto client = open_folder(argv[1]);
  if (!client) {
    std::cerr << io_error_text(client.error()) << '\n';
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto to_fetch = mpclient::select_files_to_fetch(files, client->get(), true);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  return to_fetch && to_fetch->empty() ? 0 : 1;
}
