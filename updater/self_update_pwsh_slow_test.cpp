// The helper's one slow case, in PowerShell 7: an updater that does not exit
// within the helper's 60-second wait. A test program of its own, so that its
// ctest tests carry the label "slow" and a longer time limit.
#include "base/system_info.h"
#include "testing/files.h"
#include "testing/self_update_pwsh.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testsupport::ParentStandIn;
using testsupport::PwshHelperTest;
using testsupport::readFile;
using testsupport::writeFile;

TEST_F(PwshHelperTest, GivesUpWhenTheUpdaterOutlivesTheWait) {
  writeFile(app + "/updater.exe", "old updater");
  writeFile(app + "/updater.exe.7.pending", "new updater");
  ParentStandIn updater(600s);
  const std::string before = base::localTimeText();
  // This process holds updater.log open the whole time, as the updater
  // does: the helper's line must get in all the same.
  int helper = schedule(app + "/updater.exe.7.pending", app + "/updater.exe", updater.pid());
  EXPECT_EQ(waitForHelper(helper, 120s), 1);
  EXPECT_EQ(readFile(app + "/updater.exe"), "old updater");
  EXPECT_EQ(readFile(app + "/updater.exe.7.pending"), "new updater");
  expectHelperLine("updater_self_update_failed 等待更新器退出超时", before);
}

}  // namespace
}  // namespace updater
