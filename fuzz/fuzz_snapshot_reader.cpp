// The snapshot reader on raw bytes: any input is read or rejected with a positioned message, one
// line of bounded length with no control character, whatever the input quotes into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel_codegen/exchange/snapshot_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto snapshot = tessel_codegen::exchange::read_snapshot(json);
  if (!snapshot) {
    const std::string_view message = snapshot.error().message;
    if (message.empty() || message.size() > 4096) std::abort();
    for (const char c : message)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    return 0;
  }
  (void)snapshot->validate();
  return 0;
}
