// mvtune sessions longer than the runtime's heartbeat: a session that only listens keeps its tool
// place (the runtime lets a tool go 10 s after its last request).
#include "tools/mvtune_support.h"

namespace {

using namespace mvtest;

TEST_F(Mvtune, WatchLongerThanTheHeartbeatKeepsTheConnection) {
  const run_result r = mvtune("trace on watch 14 trace off");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("trace off: done"), std::string::npos) << r.out;
  EXPECT_EQ(rt_->output().find("no request for 10 s"), std::string::npos) << rt_->output();
}

TEST_F(Mvtune, IdleSessionFromStandardInputKeepsTheConnection) {
  const run_result r = mvtune("-i", "sleep 13; echo 'mode'");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("trace mode 0"), std::string::npos) << r.out;
  EXPECT_EQ(rt_->output().find("no request for 10 s"), std::string::npos) << rt_->output();
}

}  // namespace
