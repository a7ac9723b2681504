// Dispatch between passes: the links that note a command ready are served at once, without the
// clock moving, and the rules of the passes still hold for them (one command in flight per link,
// the in-flight gates, the retry count).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/links/ReadyLinks.h"
#include "service/outbound/DeviceListReloading.h"
#include "service/tasks/Dispatch.h"
#include "tests/platform/TaskFixture.h"
#include "tests/support/QueueOps.h"

namespace vantrel::test::ready_dispatch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;

constexpr const char* kReadClock = R"({"electricDeviceNum":"123456789012","command":"0311"})";
constexpr const char* kReadClockFrame = "FFFF2C1B0A15EE02116812907856341268110103017716FF2AD6FE";
constexpr const char* kReadClock4G = R"({"electricDeviceNum":"981234567890","command":"0311"})";
constexpr const char* kReadClock4GFrame = "6890785634129868110103017716";
constexpr const char* kSecondAction = "1790000000000000000002";

class ReadyDispatchTest : public TaskFixture {
 protected:
  ReadyDispatchTest() {
    // Before any entry exists: every entry made gets its notice.
    fGateways.SetReadyLinks(&fReady);
    fDevices->SetReadyLinks(&fReady);
    fCtx.ready = &fReady;
    LoadStandardMeters();
    AddGateway();
    // Neither link is due a heartbeat, so dispatch writes only commands.
    Gateway()->SetLastLiveTime(Now());
    Meter(k4GSN)->SetLastLiveTime(Now());
    fReady.Wakeup().Take();  // the bindings above, with nothing queued, are no notice
  }

  // What the task worker does at a notice: true when there was one.
  bool Woken() {
    if (!fReady.Wakeup().Take()) return false;
    fDispatch.DistributeReady();
    return true;
  }

  struct TLink {
    const char* what;
    bool gateway;
    const char* json;
    const char* frame;
  };
  static constexpr TLink kLinks[] = {{"gateway", true, kReadClock, kReadClockFrame},
                                     {"own 4G link", false, kReadClock4G, kReadClock4GFrame}};
  TCmdQueue& Link(const TLink& l) { return l.gateway ? static_cast<TCmdQueue&>(*Gateway()) : *Meter(k4GSN); }
  TWrite Sent(const TLink& l) const { return TWrite{l.gateway, l.gateway ? kGatewayHandle : kMeterHandle, l.frame, true}; }

  TReadyLinks fReady;
  TDispatcher fDispatch{fCtx};
};

TEST_F(ReadyDispatchTest, ACommandOnAnIdleLinkLeavesAtOnceWithoutTheClockMoving) {
  for (const TLink& l : kLinks) {
    SCOPED_TRACE(l.what);
    fWrites.clear();
    const TDateTime before = Now();
    ASSERT_TRUE(test::Add(Link(l), kAction, l.json, false));
    ASSERT_TRUE(Woken()) << "queued on an idle link: a notice";
    EXPECT_THAT(fWrites, ElementsAre(Sent(l)));
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(Link(l).CurrCmd().Cmd, kAction) << "in flight until answered";
    test::Finish(Link(l), kAction, false, 200);
  }
}

TEST_F(ReadyDispatchTest, TheNextCommandWaitsForTheReplyAndLeavesTheMomentItComes) {
  for (const TLink& l : kLinks) {
    SCOPED_TRACE(l.what);
    fWrites.clear();
    ASSERT_TRUE(test::Add(Link(l), kAction, l.json, false));
    ASSERT_TRUE(Woken());
    ASSERT_TRUE(test::Add(Link(l), kSecondAction, l.json, false));
    EXPECT_FALSE(Woken()) << "a command in flight: no notice";
    fDispatch.DistributeReady();
    EXPECT_EQ(fWrites.size(), 1u) << "one command in flight per link";
    // The timed pass within the gate leaves the link alone too.
    Advance(milliseconds(1000));
    fDispatch.DistributeData();
    EXPECT_EQ(fWrites.size(), 1u);

    test::Finish(Link(l), kAction, false, 200);  // the reply
    ASSERT_TRUE(Woken()) << "finished with another waiting: a notice";
    EXPECT_THAT(fWrites, ElementsAre(Sent(l), Sent(l)));
    EXPECT_EQ(Link(l).CurrCmd().Cmd, kSecondAction);
    test::Finish(Link(l), kSecondAction, false, 200);
    EXPECT_FALSE(Woken()) << "finished with nothing waiting: no notice";
  }
  EXPECT_THAT(Replies(), IsEmpty());
}

TEST_F(ReadyDispatchTest, ACommandQueuedWhileTheLinkIsDownLeavesWhenItComesUp) {
  for (const TLink& l : kLinks) {
    SCOPED_TRACE(l.what);
    fWrites.clear();
    const TLinkHandle handle = Link(l).LinkHandle();
    Link(l).SetLinkHandle(0);
    ASSERT_TRUE(test::Add(Link(l), kAction, l.json, false));
    EXPECT_FALSE(Woken()) << "no link: no notice";
    EXPECT_THAT(fWrites, IsEmpty());
    Link(l).SetLinkHandle(handle);
    ASSERT_TRUE(Woken()) << "bound with a command waiting: a notice";
    EXPECT_THAT(fWrites, ElementsAre(Sent(l)));
    test::Finish(Link(l), kAction, false, 200);
  }
}

TEST_F(ReadyDispatchTest, ALinkIsNotedOnceUntilDispatchTakesItAndAnUnansweredCommandKeepsItsRetryRule) {
  const TLink& l = kLinks[0];
  ASSERT_TRUE(test::Add(Link(l), kAction, l.json, false));
  Link(l).SetLinkHandle(kGatewayHandle);  // bound again before dispatch took the first notice
  const TReadyLinks::TTaken taken = fReady.Take();
  EXPECT_EQ(taken.gateways.size(), 1u) << "noted once";
  Gateway()->TakeReadyNote();
  // The command leaves with the pass; unanswered, it is given up by the retry rule (one send), by
  // the timed pass after the gate, whatever notices came meanwhile.
  fDispatch.DistributeData();
  EXPECT_EQ(fWrites.size(), 1u);
  Link(l).SetLinkHandle(kGatewayHandle);
  EXPECT_TRUE(Woken());
  EXPECT_EQ(fWrites.size(), 1u) << "the gate holds for a noted link";
  EXPECT_THAT(Replies(), IsEmpty());
  Advance(TDispatcher::kGatewayInFlight);
  fDispatch.DistributeData();
  EXPECT_EQ(fWrites.size(), 1u);
  EXPECT_THAT(Replies(), ElementsAre(NoAnswerReply()));
}

// A reload of the device list ends the dispatch of the links noted ready at its next link: the
// links taken and not served are left to the timed pass, and noted again by their next command, not
// left noted for good (which would make every later command of theirs wait for a timed pass).
TEST_F(ReadyDispatchTest, LinksLeftUnservedByAReloadAreNotedAgainByTheirNextCommand) {
  for (const TLink& l : kLinks) {
    SCOPED_TRACE(l.what);
    fWrites.clear();
    ASSERT_TRUE(test::Add(Link(l), kAction, l.json, false));
    fReloading = true;
    ASSERT_TRUE(Woken());
    fReloading = false;
    EXPECT_THAT(fWrites, IsEmpty()) << "the pass ended at the reload";
    fDispatch.DistributeData();  // the timed pass serves it
    EXPECT_THAT(fWrites, ElementsAre(Sent(l)));
    test::Finish(Link(l), kAction, false, 200);  // the reply
    ASSERT_TRUE(test::Add(Link(l), kSecondAction, l.json, false));
    ASSERT_TRUE(Woken()) << "the next command is a notice again";
    EXPECT_THAT(fWrites, ElementsAre(Sent(l), Sent(l)));
    test::Finish(Link(l), kSecondAction, false, 200);
  }
}

}  // namespace
}  // namespace vantrel::test::ready_dispatch
