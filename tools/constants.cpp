// Writes the sizes of this build that the tests and the scripts need, one
// "name=value" line each, as the compiler that builds the product has them. The
// build runs it into constants.txt beside the binary; the Python tests read that
// file through tests/e2e/e2e_support.py, tools/fuzz.sh and bench/run.sh read it
// too, so that none of them copies a size or reads it from the sources' spelling.
//   quillane_constants FILE
#include <cstdio>

#include "driver/pipeline.h"
#include "io/block_source.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "block_source_chunk_bytes=%zu\n", block_source_chunk_bytes);
  std::fprintf(out, "block_source_fuzz_max_len=%zu\n", block_source_fuzz_max_len);
  std::fprintf(out, "stream_buffer_bytes=%zu\n", platform::stream_buffer_bytes);
  std::fprintf(out, "pipeline_min_input_bytes=%lld\n",
               static_cast<long long>(pipeline_min_input_bytes));
  std::fprintf(out, "pipeline_min_input_bytes_two_cpus=%lld\n",
               static_cast<long long>(pipeline_min_input_bytes_two_cpus));
  return std::fclose(out) == 0 ? 0 : 1;
}
