// Which address a page is offered as its device's, by option and door address.
#include "host/device_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

TEST(DeviceAddressForPage, FollowsTheOptionThenTheDoorThenTheFirstNonLoopbackAddress) {
  const std::vector<std::string> local = {"10.0.0.5", "192.168.1.9", "127.0.0.1"};
  struct Case {
    const char* option;
    const char* door;
    const char* offered;
  };
  for (const Case& c : {
           Case{"", "127.0.0.1", "127.0.0.1"},         // loopback door keeps sync on lo
           Case{"", "127.0.0.7", "127.0.0.7"},         //
           Case{"", "0.0.0.0", "10.0.0.5"},            // every interface: the first real one
           Case{"10.9.9.9", "127.0.0.1", "10.9.9.9"},  // the option wins
           Case{"auto", "127.0.0.1", "10.0.0.5"},      // a packaged service on loopback
       }) {
    EXPECT_EQ(DeviceAddressForPage(c.option, c.door, local), c.offered)
        << "option '" << c.option << "', door " << c.door;
  }
  EXPECT_EQ(DeviceAddressForPage("auto", "127.0.0.1", {"127.0.0.1"}), "127.0.0.1")
      << "a machine with loopback alone";
}

}  // namespace
}  // namespace host
