// The answer parser's fuzz entry over seeded mutations of real answers, so that every
// build exercises it without a fuzzing compiler.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FocusWireFuzzTest, SeededMutationsOfAnswersRunClean) {
  const std::vector<std::string> seeds = {
      "ok\r\n", "wc\r\n", "wv\r\n", "000040c\r\n", "12345aa\r\n", "Ca000000003138\r\n",
      "E512345c6\r\n", "K2g1aa\r\n", "ok\r\n000040c\r\nF1xaa\r\n", "", "\x01\xff\r\n"};
  std::mt19937 random(3207);
  int runs = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < edits; ++k) {
      const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
      switch (random() % 4) {
        case 0: input.insert(at, 1, static_cast<char>(random() % 256)); break;
        case 1: if (at < input.size()) input.erase(at, 1); break;
        case 2: if (at < input.size()) input[at] = static_cast<char>(random() % 256); break;
        default: input += seeds[random() % seeds.size()]; break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ++runs;
  }
  EXPECT_EQ(runs, 4000);
}
