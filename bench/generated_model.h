#pragma once
// A full-size generated model for the benches: written in a child process, so the generator's buffers never count
// toward the bench's own memory, into a temporary folder that goes once the weights are loaded (gigabytes of disk).
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "asr/model_file.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf::bench {

// The model of `shape` loaded in int8, or null when it could not be generated.
inline std::shared_ptr<const asr::ModelFile> load_generated_model(testing::WhisperModelShape shape) {
  const testing::TempDir dir("qvlf-bench-model");
  shape.write_tokenizer = false;
  if (const pid_t pid = fork(); pid == 0) {
    testing::write_whisper_model(dir.path(), shape);
    _exit(0);
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  }
  return asr::ModelFile::load(dir.path(), {asr::ComputeType::int8});
}

}  // namespace qvlf::bench
