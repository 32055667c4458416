// Process entry on Windows: a GUI-subsystem program with a wide-character
// entry point (-municode), so every word of the command line arrives intact
// whatever the system code page.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "updater/run.h"
#include "updater/update.h"

int wmain(int argc, wchar_t** argv) {
  // The one standard-output line goes out as written, with a bare line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::u16string word(argv[i], argv[i] + std::char_traits<wchar_t>::length(argv[i]));
    args.push_back(base::utf16ToUtf8(word));
  }
  updater::RunHooks hooks;
  hooks.update = updater::performUpdate;
  hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return updater::runUpdater(args, hooks);
}
