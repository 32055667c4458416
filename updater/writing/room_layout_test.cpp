#include "updater/writing/room_layout.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/process.h"

namespace updater {
namespace {

// The rooms a later run removes: its own names and no others (a probe's
// file, the lock, a name of the application's that merely looks alike),
// with the start of their process where the name records it.
TEST(RoomLayout, WaitingRoomNames) {
  struct Case {
    const char* name;
    int pid;
    std::optional<uint64_t> start;
  };
  const Case cases[] = {
      {".palomir-update-12", 12, {}},          {".palomir-update-12-3", 12, {}},
      {".palomir-update-12-s77", 12, 77},      {".palomir-update-12-s77-2", 12, 77},
      {".palomir-update-12-s", 0, {}},         {".palomir-update-12-s07", 0, {}},
      {".palomir-update-12-sx-2", 0, {}},      {".palomir-update-", 0, {}},
      {".palomir-update-x", 0, {}},            {".palomir-update-012", 0, {}},
      {".palomir-update-12.probe", 0, {}},     {".palomir-update-12-", 0, {}},
      {"palomir-update-12", 0, {}},            {".palomir-update-0", 0, {}},
      {".palomir-update-99999999999", 0, {}},  {".palomir-update-lock", 0, {}},
  };
  for (const Case& c : cases) {
    auto owner = roomOwner(c.name);
    EXPECT_EQ(owner ? owner->pid : 0, c.pid) << c.name;
    if (owner) {
      EXPECT_EQ(owner->start, c.start) << c.name;
    }
  }
  // This process's own rooms, whatever their number.
  for (int n : {1, 2, 10}) {
    auto owner = roomOwner(roomName(n));
    ASSERT_TRUE(owner) << roomName(n);
    EXPECT_EQ(owner->pid, base::currentProcessId());
    EXPECT_EQ(owner->start, thisProcess().start);
    EXPECT_TRUE(isReservedName(roomName(n)));
  }
  for (const char* name : {".palomir-update-lock", ".Palomir-Update-anything", ".PALOMIR-UPDATE-7.probe"}) {
    EXPECT_TRUE(isReservedName(name)) << name;
  }
  for (const char* name : {"palomir-update-7", ".palomir-updat", "x.palomir-update-7"}) {
    EXPECT_FALSE(isReservedName(name)) << name;
  }
}

}  // namespace
}  // namespace updater
