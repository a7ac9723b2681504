// The link queue's operations as the tests write them, by a command's name and parameter text,
// made of the operations the service uses: a command is made (MakeCommand) and queued; the one
// handed out is read back as its name and text; the command in flight is finished, claimed or
// released as the object it is. Any thread, as the queue itself.
#pragma once

#include <cstdint>
#include <string>

#include "service/core/TextCase.h"
#include "service/links/CmdQueue.h"
#include "service/protocol/Command.h"

namespace vantrel::test {

inline bool Add(TCmdQueue& q, const std::string& action, const std::string& json, bool pushIn) {
  return q.CmdAdd(MakeCommand(action, json), pushIn);
}

// Hands out the head command as dispatch does; `action` and `json` are its name and text (empty
// when nothing was handed out or removed).
inline bool Get(TCmdQueue& q, std::string& action, std::string& json, TResultCode& code) {
  TCommandPtr command;
  const bool handedOut = q.CmdGet(command, code);
  action = command ? command->action : std::string();
  json = command ? command->text : std::string();
  return handedOut;
}

// The command in flight when it is named `action` (letter case ignored); null otherwise.
inline TCommandPtr InFlightNamed(const TCmdQueue& q, const std::string& action) {
  TCommandPtr command = q.InFlightCommand();
  return command && SameTextNoCase(command->action, action) ? command : nullptr;
}

// Finishes the command in flight named `action`; false when none is (the service finishes only
// the command it holds).
inline bool Finish(TCmdQueue& q, const std::string& action, bool delayNextSend, std::uint32_t delay) {
  const TCommandPtr command = InFlightNamed(q, action);
  return command && q.CmdFinish(*command, delayNextSend, delay);
}

inline bool Claim(TCmdQueue& q, const std::string& action) {
  const TCommandPtr command = InFlightNamed(q, action);
  return command && q.ClaimAnswer(*command);
}

inline void Release(TCmdQueue& q, const std::string& action) {
  if (const TCommandPtr command = InFlightNamed(q, action)) q.ReleaseAnswer(*command);
}

}  // namespace vantrel::test
