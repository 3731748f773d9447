// The GoogleTest that ordinary builds make of a *_fuzz.cpp: its entry runs over every file of
// the seed corpus as it is, then over a few thousand seeded mutations of them, so a build
// without libFuzzer still exercises the target. A failing input is written beside the build
// (fuzz-failure-<target>) before the entry runs it, so a crash leaves it to replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target whose inputs are slow to run (files of megabytes) may define a smaller count.
extern "C" __attribute__((weak)) const int orvix_fuzz_mutations;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> ReadCorpus() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ORVIX_FUZZ_CORPUS)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Bytes> corpus;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return corpus;
}

// One to four of libFuzzer's simpler mutations: flip a bit, set a byte to an interesting value,
// insert, erase, duplicate a piece, splice in a piece of another seed, cut the tail.
Bytes Mutate(const std::vector<Bytes>& corpus, std::mt19937& random) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };
  Bytes b = corpus[pick(corpus.size())];
  static constexpr uint8_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, '\r', '\n', '"', '\\', '=', ':', ','};
  const int rounds = 1 + static_cast<int>(random() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (random() % 7) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), static_cast<uint8_t>(random()));
        break;
      case 3:
        if (!b.empty()) {
          const size_t at = pick(b.size());
          const size_t n = std::min(b.size() - at, 1 + pick(16));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:
        if (!b.empty()) {
          const size_t at = pick(b.size());
          const size_t n = std::min(b.size() - at, 1 + pick(32));
          const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), piece.begin(), piece.end());
        }
        break;
      case 5: {
        const Bytes& other = corpus[pick(corpus.size())];
        if (!other.empty()) {
          const size_t at = pick(other.size());
          const size_t n = std::min(other.size() - at, 1 + pick(64));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
                   other.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      }
      default:
        b.resize(pick(b.size() + 1));
        break;
    }
  }
  return b;
}

void RunInput(const Bytes& input, const std::string& keepAs) {
  {
    std::ofstream out(keepAs, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

TEST(FuzzMutations, SeedCorpusAndSeededMutations) {
  const std::vector<Bytes> corpus = ReadCorpus();
  ASSERT_FALSE(corpus.empty()) << "no seed in " << ORVIX_FUZZ_CORPUS;
  const std::string name = std::filesystem::path(ORVIX_FUZZ_CORPUS).stem().string();
  const std::string keepAs = std::string(ORVIX_BINARY_DIR) + "/fuzz-failure-" + name;
  int mutations = &orvix_fuzz_mutations != nullptr ? orvix_fuzz_mutations : 3000;
  if (const char* n = std::getenv("ORVIX_FUZZ_MUTATIONS")) mutations = std::atoi(n);
  for (const Bytes& seed : corpus) RunInput(seed, keepAs);
  std::mt19937 random(20260926u);
  for (int i = 0; i < mutations; ++i) RunInput(Mutate(corpus, random), keepAs);
  std::filesystem::remove(keepAs);
}
