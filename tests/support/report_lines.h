// The lines of a run's report (JSON Lines), for the tests that read one.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vuk::test {

inline std::vector<nlohmann::ordered_json> read_report(const std::filesystem::path& p) {
  std::vector<nlohmann::ordered_json> lines;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

}  // namespace vuk::test
