// Stand-in for libFuzzer where it is not available: feeds the target the
// seed files, then random mutations of them, for a bounded time.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " SECONDS [SEED_DIR...]\n";
    return 2;
  }
  // The weak declaration leaves the symbol null when the target does not define it.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  // A non-numeric SECONDS becomes 0, so only the seeds are run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 2; i < argc; i++) {
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream f(e.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  // Without seed files there is one empty input, so seeds[rng() % size] always has something to
  // pick.
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  std::mt19937_64 rng(std::random_device{}());
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    // Between 1 and 8 edits are made, each a byte overwrite, a byte insert, a byte erase or a
    // truncation.
    int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        case 0:
          if (!in.empty()) in[rng() % in.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          // The new byte goes before an existing one, or at index 0 when the input is empty.
          in.insert(in.begin() + (in.empty() ? 0 : rng() % in.size()), static_cast<uint8_t>(rng()));
          break;
        case 2:
          if (!in.empty()) in.erase(in.begin() + rng() % in.size());
          break;
        default:
          // Truncates to a random length from 0 to the current size.
          if (!in.empty()) in.resize(rng() % (in.size() + 1));
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
    runs++;
  }
  // Reached only when no input made the target abort or crash.
  std::cout << std::filesystem::path(argv[0]).filename().string() << ": " << runs << " inputs, no failure\n";
  return 0;
}
