// Prepares the runtime folder from fake artifacts: `prepare_helper <artifacts> <cache>`. The
// runtime tests start two of these at once.
#include <cstdio>

#include "fake_artifacts.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto fake = bramble::wasm_exec::testing::FakeArtifacts::existing(argv[1]);
  auto table = fake.table();
  auto runtime = bramble::wasm_exec::prepare_runtime_folder(argv[1], argv[2], table);
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().describe().c_str());
    return 1;
  }
  std::printf("%s\n", runtime->c_str());
  return 0;
}
