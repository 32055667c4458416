/*
 * Runs a table of adb command lines through the Windows splitter and then serverPortNamed, and
 * compares the result with the port each row expects. The splitter is part of the path, so a row
 * can also fail because of a wrong split. Rows share no state, so a new form needs only a new row.
 */
#include "guard/server_command_line.h"

#include <gtest/gtest.h>

#include "base/cmdline.h"

namespace guard {
namespace {

// Word order matters: "adb -P 5038 shell server" gives nothing because reading stops at "shell",
// before "server" is seen, while "adb nodaemon server -P 5041" is read to its end and gives 5041.
TEST(ServerPortNamed, TheFormsAdbStartsAServerWithAndThoseOfOtherCommands) {
  struct Case {
    // Must begin with the program, since serverPortNamed skips the first argument.
    const char* commandLine;  // as Windows keeps it
    // An empty value covers both a command that is no server and a server without a usable port.
    std::optional<int> port;
  } cases[] = {
      // adb's own client, as it starts the server; older clients.
      {R"("C:\platform-tools\adb.exe" -L tcp:5037 fork-server server --reply-fd 812)", 5037},
      {R"(adb -L tcp:localhost:6037 fork-server server --reply-fd 4)", 6037},
      {R"(adb -L tcp:127.0.0.1:6037 fork-server server)", 6037},
      {R"(adb -L tcp:[::1]:6037 fork-server server)", 6037},
      {R"(adb -P 5038 fork-server server)", 5038},
      {R"(adb -P5038 fork-server server)", 5038},
      {R"(adb -H localhost -P 5039 fork-server server)", 5039},
      {R"(adb.exe -a -P 5040 nodaemon server)", 5040},
      {R"(adb nodaemon server -P 5041)", 5041},
      {R"(adb -s 8.8.8.8:5555 -L tcp:5042 server nodaemon)", 5042},
      {R"(adb --one-device 8.8.8.8:5555 -L tcp:5043 server nodaemon)", 5043},
      // A server that names no port takes it from its environment.
      {R"(adb fork-server server)", std::nullopt},
      {R"(adb nodaemon server)", std::nullopt},
      {R"(adb -H localhost fork-server server)", std::nullopt},
      // Clients, whatever server port they name; they listen on nothing.
      {R"(adb -P 5038 shell)", std::nullopt},
      {R"(adb -P 5038 forward tcp:1717 tcp:9999)", std::nullopt},
      {R"(adb -L tcp:5037 start-server)", std::nullopt},
      {R"(adb -P 5038 shell server)", std::nullopt},
      {R"(adb kill-server)", std::nullopt},
      {R"(adb)", std::nullopt},
      // What adb refuses, or cannot listen on.
      {R"(adb -L tcp:5037 -P 5038 fork-server server)", std::nullopt},
      {R"(adb -L tcp:192.168.1.5:5037 fork-server server)", std::nullopt},
      {R"(adb -H 192.168.1.5 -P 5037 fork-server server)", std::nullopt},
      {R"(adb -L localabstract:adb fork-server server)", std::nullopt},
      {R"(adb -L tcp:0 fork-server server)", std::nullopt},
      {R"(adb -L tcp:65536 fork-server server)", std::nullopt},
      {R"(adb -L tcp:+5037 fork-server server)", std::nullopt},
      {R"(adb -P 0x13ad fork-server server)", std::nullopt},
      {R"(adb -L=tcp:5037 fork-server server)", std::nullopt},
      {R"(adb fork-server server -L)", std::nullopt},
      {R"(adb fork-server server -P)", std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch; the streamed command line tells which
    // row failed.
    EXPECT_EQ(serverPortNamed(base::splitWindowsCommandLine(c.commandLine)), c.port) << c.commandLine;
  }
}

}  // namespace
}  // namespace guard
