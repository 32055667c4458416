/*
 * Feeds literal tasklist and netstat text to the parsers of discovery.h and checks what they keep,
 * what they skip and in which order. No tool is run, so the results do not depend on the processes
 * or the display language of the machine. The netstat cases share one listing, and each asks it
 * for a different PID.
 */
#include "guard/discovery.h"

#include <gtest/gtest.h>

namespace guard {
namespace {

// Of the six lines two survive: the empty and blank ones go, "notapid" is no number and
// "lonely-field" has no second column. The order is that of the output, not of the PIDs, so 5124
// stays ahead of 612.
TEST(ParseTasklistRows, RowsInOrderAndInformationLineSkipped) {
  const std::string out =
      "\r\n"
      "\"adb.exe\",\"5124\",\"Console\",\"1\",\"8,532 K\"\r\n"
      "\"adb.exe\",\"612\",\"Services\",\"0\",\"10,104 K\"\r\n"
      "\"adb.exe\",\"notapid\",\"Console\",\"1\",\"1 K\"\r\n"
      "   \r\n"
      "lonely-field\r\n";
  std::vector<ADBProcessInfo> rows = parseTasklistRows(out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].PID, 5124);
  EXPECT_EQ(rows[0].Name, "adb.exe");
  EXPECT_EQ(rows[0].Port, 0);
  EXPECT_EQ(rows[1].PID, 612);

  // The information line and empty output both mean that no process was found, and neither is an
  // error.
  EXPECT_TRUE(parseTasklistRows("INFO: No tasks are running which match the specified criteria.\r\n").empty());
  EXPECT_TRUE(parseTasklistRows("").empty());
}

// Windows lists sockets by address and port: an adb server's forwards
// ("adb forward tcp:N") come before and after its own port. Some lines as a
// German Windows prints them: the state word translated, the PID last.
const char kNetstat[] =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1024\r\n"
    "  TCP    0.0.0.0:5555           0.0.0.0:0              LISTENING       5124\r\n"
    "  TCP    127.0.0.1:1111         0.0.0.0:0              LISTENING       5124\r\n"
    "  TCP    127.0.0.1:1717         0.0.0.0:0              LISTENING       5124\r\n"
    "  TCP    127.0.0.1:1717         127.0.0.1:51300        ESTABLISHED     5124\r\n"
    "  TCP    127.0.0.1:5037         127.0.0.1:51234        ESTABLISHED     5124\r\n"
    "  TCP    127.0.0.1:5037         0.0.0.0:0              LISTENING       5124\r\n"
    "  TCP    127.0.0.1:5037         0.0.0.0:0              LISTENING       15124\r\n"
    "  TCP    127.0.0.1:16000        0.0.0.0:0              LISTENING       512\r\n"
    "  TCP    127.0.0.1:16001        0.0.0.0:0              ABH\xC3\x96REN         4711\r\n"
    "  TCP    127.0.0.1:16002        0.0.0.0:0              \x90\x43OUTE          4712\r\n"
    "  TCP    127.0.0.1:16003        127.0.0.1:16004        HERGESTELLT     4713\r\n"
    "  TCP    127.0.0.1:x            0.0.0.0:0              LISTENING       66\r\n"
    "  TCP    127.0.0.1:5039         0.0.0.0:0              LISTENING       66\r\n"
    "  TCP    127.0.0.1:27183        0.0.0.0:0              LISTENING       5124\r\n"
    "  TCP    [::]:5555              [::]:0                 LISTENING       5124\r\n"
    "  TCP    [::1]:5037             [::]:0                 LISTENING       5124\r\n"
    "  TCP    [::1]:5040             [::]:0                 LISTENING       88\r\n"
    "  UDP    127.0.0.1:1900         *:*                                    99\r\n";

TEST(ParseListeningPorts, EveryLoopbackListenerOfThePidInNetstatOrder) {
  struct Case {
    int pid;
    std::vector<int> ports;
    const char* why;
  } cases[] = {
      {5124, {1111, 1717, 5037, 27183},
       "forwards below and above the server; established, 0.0.0.0 and IPv6 rows skipped"},
      {15124, {5037}, "a PID ending in another's digits has its own rows only"},
      {512, {16000}, "exact owner"},
      {12, {}, "a PID that is only a suffix of 512 matches nothing"},
      {4711, {16001}, "translated state word, listener by its foreign address"},
      {4712, {16002}, "state word in an OEM code page, not UTF-8"},
      {4713, {}, "connected row in another language is not a listener"},
      {66, {5039}, "unparsable port skipped"},
      {1024, {}, "0.0.0.0 only"},
      {88, {}, "IPv6 only"},
      {99, {}, "UDP"},
      {4242, {}, "not listed"},
  };
  // The reason is printed on failure, since the PID alone would not tell which rule broke.
  for (const Case& c : cases) EXPECT_EQ(parseListeningPorts(kNetstat, c.pid), c.ports) << c.why;
}

// The first text ends right after the PID, so the last line must be read without a line break. The
// second has a line with no address and the same listener twice, which must give 6000 once.
TEST(ParseListeningPorts, LfOnlyNoTrailingBreakAndRepeatedRows) {
  EXPECT_EQ(parseListeningPorts("  TCP    127.0.0.1:6000   0.0.0.0:0   LISTENING   7", 7), std::vector<int>{6000});
  EXPECT_EQ(parseListeningPorts("x\n  TCP    127.0.0.1:6000   0.0.0.0:0   LISTENING   7\n"
                                "  TCP    127.0.0.1:6000   0.0.0.0:0   LISTENING   7\n", 7),
            std::vector<int>{6000});
}

// Five rows leave two PIDs: the header does not name the program, 100 is passed as the caller's
// own PID and "bad" is no number. The order of the output is kept, which is also the order in
// which the processes would be ended.
TEST(ParseGuardPids, SkipsHeaderInfoAndOwnPid) {
  const std::string out =
      "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
      "\"pmguard.exe\",\"4242\",\"Console\",\"1\",\"5,120 K\"\r\n"
      "\"pmguard.exe\",\"100\",\"Console\",\"1\",\"5,120 K\"\r\n"
      "\"pmguard.exe\",\"bad\",\"Console\",\"1\",\"5,120 K\"\r\n"
      "\"pmguard.exe\",\"4343\",\"Console\",\"1\",\"5,000 K\"\r\n";
  EXPECT_EQ(parseGuardPids(out, 100), (std::vector<int>{4242, 4343}));
  EXPECT_TRUE(parseGuardPids("INFO: No tasks are running which match the specified criteria.\r\n", 1).empty());
}

// A sign is accepted only in front of at least one digit.
TEST(ParseDecimal, SignsDigitsAndRange) {
  int v = 0;
  EXPECT_TRUE(parseDecimal("5037", &v));
  EXPECT_EQ(v, 5037);
  EXPECT_TRUE(parseDecimal("+7", &v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(parseDecimal("-7", &v));
  EXPECT_EQ(v, -7);
  // A sign alone, trailing letters and a leading blank all fail, so callers must trim first.
  // 99999999999 has only digits but exceeds an int, and must be refused rather than cut down to
  // some other number.
  for (const char* bad : {"", "+", "12a", " 12", "abc", "99999999999"}) EXPECT_FALSE(parseDecimal(bad, &v)) << bad;
}

}  // namespace
}  // namespace guard
