// The temporary names of one compression run: a fresh random UUID plus the input's extension,
// beside the input (the encoders' view of the source) and beside the output (the result, with
// ".out"), so concurrent runs in one folder never meet. Safe from any thread.
#pragma once

#include <string>

namespace app::pipeline {

struct WorkingNames {
  std::string uuid;      // the run's random version-4 UUID: every working name starts with it
  std::string filename;  // "<uuid><input extension>"
  std::string input;     // input's folder / filename
  std::string output;    // output's folder / filename + ".out"
};

// A random version-4 UUID in canonical lower-case text form (36 characters).
std::string NewUuid();

WorkingNames MakeWorkingNames(const std::string& inputPath, const std::string& outputPath);

}  // namespace app::pipeline
