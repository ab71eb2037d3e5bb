// GBK decoding with replacement: any bytes give valid UTF-8.
#include "base/utf8.h"
#include "fuzz_common.h"
#include "platform/textcodec.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = platform::decode_gbk(fuzz::bytes(data, size));
  if (utf8::sanitize(out) != out) __builtin_trap();
  return 0;
}
