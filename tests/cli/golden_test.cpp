// The bundled sample's feature blocks, pinned by a hash of the values the
// host prints: a change anywhere in the analysis shows here first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/cli/cli_util.h"

namespace {

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

TEST(Golden, BundledSampleBlocksAreUnchanged) {
  const cli::RunResult r = cli::Run({"blocks", cli::SamplePath("orchestral-theme-20s.ogg")});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 24u);
  EXPECT_EQ(Fnv1a(r.out), 15062547815730695189ull);
}

}  // namespace
