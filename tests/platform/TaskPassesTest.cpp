// What dispatch and collection have in common: the flags that end a pass, and a failure inside one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/outbound/DeviceListReloading.h"
#include "service/tasks/Collection.h"
#include "service/tasks/Dispatch.h"
#include "tests/platform/TaskFixture.h"

namespace vantrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TaskPassesTest : public TaskFixture {
 protected:
  void Passes() {
    fDispatch.DistributeData();
    fCollect.CollectData();
  }

  // Both are built from the base fixture's finished context. The failure test replaces callbacks
  // in fCtx afterwards, so it relies on these two seeing later changes to it.
  TDispatcher fDispatch{fCtx};
  TCollector fCollect{fCtx};
};

TEST_F(TaskPassesTest, ClosingOrReloadingEndsBothPasses) {
  LoadStandardMeters();
  AddGateway();
  const std::function<void(bool)> setters[] = {[this](bool on) { on ? fClosing.Raise() : fClosing.Clear(); },
                                               [this](bool on) { fReloading = on; }};
  // Each flag is cleared again before the next is set, so each must end both passes alone.
  for (const auto& set : setters) {
    set(true);
    Passes();
    EXPECT_THAT(fWrites, IsEmpty());
    EXPECT_EQ(Gateway()->CmdCount(), 0u);
    EXPECT_EQ(Meter(k4GSN)->CmdCount(), 0u);
    set(false);
  }
  // The same setup with both flags clear does write and queue, which shows that the flags caused
  // the emptiness above.
  Passes();
  EXPECT_EQ(fWrites.size(), 2u) << "the heartbeats of both links";
  EXPECT_EQ(Gateway()->CmdCount(), 2u) << "clock and reading";
}

TEST_F(TaskPassesTest, AFailureEndsThePassWithOneLine) {
  AddGateway();
  fCtx.relayMessage = [](bool, TLinkHandle, std::span<const std::uint8_t>) -> bool {
    throw std::runtime_error("boom");
  };
  fCtx.newIdentifier = []() -> std::string { throw std::runtime_error("bang"); };
  Passes();
  // The exact match also shows that the first exception stayed inside DistributeData: otherwise
  // CollectData would not have run and logged its own.
  EXPECT_THAT(NewLogTexts("SYS.log"),
              ElementsAre("TTaskThread.DistributeData Err - boom", "TTaskThread.CollectData Err - bang"));
}

}  // namespace
}  // namespace vantrel::test
