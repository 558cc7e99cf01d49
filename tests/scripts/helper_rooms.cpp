/*
 * Loads the source files of one side's rooms, in the order the list file gives them.
 */
#include "scripts/helper_rooms.hpp"

#include <sstream>

#include "support/process.hpp"
#include "test_paths.hpp"

namespace yarvo::test::helper_rooms {

std::vector<Room> rooms(Side side) {
  const std::string dir = YARVO_SOURCE_DIR "/scripts/helper/";
  std::istringstream order(testing::read_file(dir + "rooms.txt"));
  std::vector<Room> out;
  for (std::string line; std::getline(order, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, has;
    words >> name;
    // After the name come the sides that have the room: "slots sh ps1" gives unix/slots.sh for
    // Unix and windows/slots.ps1 for Windows; other words are ignored.
    while (words >> has) {
      if (side == Side::Unix && has == "sh") {
        out.push_back({name, dir + "unix/" + name + ".sh", {}});
      } else if (side == Side::Windows && has == "ps1") {
        out.push_back({name, dir + "windows/" + name + ".ps1", {}});
      }
    }
  }
  for (auto& room : out) room.text = testing::read_file(room.path);
  return out;
}

}  // namespace yarvo::test::helper_rooms
