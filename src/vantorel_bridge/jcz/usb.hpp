// USB transport of the galvo board and board detection.
#pragma once
#include <string>
#include <vector>

namespace vb {

struct BoardEntry {
  std::string id;
  std::string description;
};

// The attached boards; empty without USB support or when listing fails.
inline std::vector<BoardEntry> detect_boards() { return {}; }

}  // namespace vb
