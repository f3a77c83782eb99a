// The conversation flow (src/server/flow): what happens to whole conversations. The message
// pipeline that stores a user message and hands it to the conversation's driver, the queue
// of every conversation with its scheduler, the family operations (archive, restore,
// delete), the work runs and the progress of a running Codex turn, the load-time repairs
// the store applies, the system's own tools for the agents (subtask_tools.h) and the
// work-habit paragraphs and plan cards of the standing instruction (work_habits.h).
// `ConversationFlow` (conversation_flow.h) is the application's `Flow`.
#pragma once
