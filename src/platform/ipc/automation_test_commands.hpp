#pragma once

#include "platform/ipc/queued_picker_dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/ipc.hpp"

namespace qv::platform {

// Commands the shell answers itself, only when the program runs for end-to-end
// tests (--automation) and only for names the application's handler did not
// know. They let the tests drive the bridge without any application command:
//   "__qv_test_echo"    resolves with its argument object
//   "__qv_test_fail"    rejects with its "message" argument
//   "__qv_test_emit"    emits "event" with "payload" as an application event
//   "__qv_test_channel" sends "count" messages {"index": i} over "onEvent"
//   "__qv_test_queue_picker_answer" queues "paths" (absolute; an empty list is
//                       a cancel) as the answer of the next native file or
//                       folder picker; needs the shell's picker queue
// Returns false for every other name, without answering.
bool answer_automation_test_command(AppHandle& app, const IpcCall& call, PickerAnswerQueue* picker_answers = nullptr);

}  // namespace qv::platform
