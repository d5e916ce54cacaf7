// Fuzzes the model.bin reader, the first code to read a file downloaded from the hub: any bytes must either give a
// model whose variables all lie inside the file, or a FormatError. A crash, a hang or any other exception is a
// finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "asr/model_bin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader maps a file; a memory file stands in for one on disk.
  const int fd = memfd_create("model.bin", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += std::size_t(n);
  }
  try {
    const qvlf::asr::ModelBin bin("/proc/self/fd/" + std::to_string(fd));
    std::size_t total = 0;
    for (const auto& [name, v] : bin.variables()) {
      if (v.bytes != v.elements() * qvlf::asr::item_size(v.dtype)) std::abort();
      // Every byte a variable claims is readable (ASan stops here otherwise).
      for (std::size_t i = 0; i < v.bytes; i += 4096) total += std::size_t(v.data[i]);
      if (v.bytes) total += std::size_t(v.data[v.bytes - 1]);
    }
    for (const auto& [alias, target] : bin.aliases()) (void)bin.resolve(alias);
    (void)bin.layer_count("encoder/layer_");
    (void)total;
  } catch (const qvlf::FormatError&) {
  }
  ::close(fd);
  return 0;
}
