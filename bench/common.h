// What every benchmark uses: the shared data directory and timing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

// The shared data directory: `--shared DIR` on the command line (taken out of argv), else ../shared beside the
// repository root.
inline std::string& shared_dir() {
  static std::string dir = std::string(PELMOR_SOURCE_DIR) + "/../shared";
  return dir;
}

inline void take_shared_arg(int& argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--shared") continue;
    shared_dir() = argv[i + 1];
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];  // argv[argc] is the null end
    argc -= 2;
    return;
  }
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

}  // namespace bench
