/*
 * Checks that both accepted forms of a device record give the same value, and which records are
 * refused.
 */
#include "client/device_info.hpp"

#include <gtest/gtest.h>

namespace tvx::client {
namespace {

TEST(DeviceInfo, ReadsObjectAndArrayForms) {
  const char* texts[] = {
      R"({"id":"d1","name":"Laptop","platform":"windows","lastSeen":17,"current":true,"extra":[1]})",
      R"(["d1","Laptop","windows",17,true])",
  };
  for (const char* text : texts) {
    auto d = read_device_info(*json::read_strict(text));
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(*d, (DeviceInfo{"d1", "Laptop", "windows", 17, true}));
  }
  // Zero is a valid time and must not be taken for a missing one. The absent "current" is written
  // out as false.
  auto d = read_device_info(*json::read_strict(R"({"id":"d","name":"n","platform":"p","lastSeen":0})"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->current);
  EXPECT_EQ(json::write_compact(device_info_json(*d)),
            R"({"id":"d","name":"n","platform":"p","lastSeen":0,"current":false})");
}

TEST(DeviceInfo, Refusals) {
  // Each text is valid JSON, so the refusal comes from read_device_info and not from the parser.
  // The array has six values for five fields, and the last text is neither an object nor an array.
  const char* texts[] = {
      R"({"id":"d","name":"n","platform":"p"})",                      // lastSeen required
      R"({"id":"d","name":"n","platform":"p","lastSeen":null})",      // null refused
      R"({"id":"d","name":"n","platform":"p","lastSeen":-1})",
      R"({"id":"d","name":"n","platform":"p","lastSeen":1.5})",
      R"({"id":"d","name":"n","platform":"p","lastSeen":1,"current":null})",
      R"({"id":1,"name":"n","platform":"p","lastSeen":1})",
      R"(["d","n","p",1,false,"extra"])",
      R"("d")",
  };
  for (const char* text : texts) EXPECT_FALSE(read_device_info(*json::read_strict(text))) << text;
}

}  // namespace
}  // namespace tvx::client
