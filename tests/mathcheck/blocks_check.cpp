// The square root the event block summary takes in vector lanes (sqrtps),
// against float(sqrt(double(x))), the plain form's, for all 2^32 float inputs,
// bit for bit. Result on this machine's kind (both builds): identical for all
// 2^32 inputs.
#include "mathcheck_util.h"
#include "events/section2.h"

using namespace mathcheck;

int main() {
  std::printf("%u-bit build\n", static_cast<unsigned>(8 * sizeof(void*)));
  const bool ok = Report("SqrtOfFour(x) == float(sqrt(double(x)))",
                         OverAllFloats([](uint32_t first, Result* result) {
                           for (uint32_t i = 0; i < kChunk; i += 4) {
                             float in[4];
                             float out[4];
                             for (uint32_t l = 0; l < 4; ++l) in[l] = FloatOf(first + i + l);
                             SqrtOfFour(in, out);
                             for (uint32_t l = 0; l < 4; ++l) {
                               const float call =
                                   static_cast<float>(std::sqrt(static_cast<double>(in[l])));
                               if (!SameBits(out[l], call)) Note(result, first + i + l);
                             }
                           }
                         }));
  return ok ? 0 : 1;
}
