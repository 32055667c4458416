/*
 * Runs the current test a second time inside a fresh PID namespace and judges that run by its
 * output. An environment variable tells the two runs apart: the outer one sets it and starts
 * unshare, the inner one finds it and carries on with the test. There, giveNext can choose the
 * next process ID.
 */
#include "testing/pid_namespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/process.h"
#include "base/system_info.h"
#include "testing/environment.h"

namespace testsupport {

namespace {

constexpr const char* kInside = "PM_TEST_IN_PID_NAMESPACE";

}  // namespace

bool inOwnPidNamespace() {
  if (!base::getEnv(kInside).empty()) {
    EXPECT_EQ(base::currentProcessId(), 1) << "not the first process of a PID namespace";
    return true;
  }
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const std::string filter = std::string("--gtest_filter=") + unit.current_test_suite()->name() + "." +
                             unit.current_test_info()->name();
  ScopedEnv inside(kInside, "1");
  // The run inside reports to nobody but this test.
  ScopedEnv noReport("GTEST_OUTPUT", ""), noExitFile("TEST_PREMATURE_EXIT_FILE", "");
  std::string output;
  // The first round relies on the privileges already held; the second adds a user namespace in
  // which the caller is mapped to root.
  for (bool mapRoot : {false, true}) {
    base::ProcessOptions o;
    // unshare --pid applies only to children, so --fork is what makes the test program process 1;
    // --mount-proc gives it a /proc that matches the namespace.
    o.argv = {"unshare", "--pid", "--fork", "--mount", "--mount-proc", base::executablePath().value, filter};
    if (mapRoot) o.argv.insert(o.argv.begin() + 1, "--map-root-user");
    o.output = base::OutputMode::CaptureMerged;
    o.timeLimit = std::chrono::seconds(120);
    base::Result<base::ProcessResult> r = base::runProcess(o);
    output = r.value.output;
    if (output.rfind("unshare: ", 0) == 0) continue;  // no namespace to be had this way
    EXPECT_TRUE(r.ok()) << r.err.message() << "\n" << output;
    // A filter that matches nothing also exits with success, so the text must show that one test
    // really passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return false;
  }
  ADD_FAILURE() << "no PID namespace could be made (run as root, or with user namespaces): " << output;
  return false;
}

// The kernel continues from the last ID given: writing 57 makes 58 the next, if it is free.
void giveNext(pid_t pid) { std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1; }

}  // namespace testsupport
