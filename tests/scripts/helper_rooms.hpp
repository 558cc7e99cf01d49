// The rooms the two helper scripts are written in (scripts/helper/), read in
// the order the build joins them.
#pragma once

#include <string>
#include <vector>

namespace yarvo::test::helper_rooms {

enum class Side { Unix, Windows };

struct Room {
  std::string name;  // "slots"
  std::string path;  // the room's file in the source tree
  std::string text;
};

// The rooms of one side in the order of scripts/helper/rooms.txt.
std::vector<Room> rooms(Side side);

}  // namespace yarvo::test::helper_rooms
